#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: board
short_description: Keep a ZIRN board on its four module images
version_added: "1.0.0"
description:
  - Brings one ZIRN I/O board of the managed host (KORVEL 10K10 or 10K20, LUNDRA, PELLAN) to four
    module images, slot 0 first, with C(setzirn).
  - It first verifies the board against the images without writing anything
    (C(setzirn --json -b INDEX --verify)). When all four slots hold their images and every slot reports
    a module that C(setzirn) knows, nothing is written and the task reports C(changed=false).
  - A board whose memory holds the images but where a slot reports no known module (a load or reload
    that failed after the memory was written) is not taken as converged; the update runs again, and
    reloads the board.
  - Otherwise it runs the update (C(setzirn -b INDEX -f ... -f ... -f ... -f ...)), which erases the
    board's configuration memory, programs and verifies the four images and reloads the board, and
    reports C(changed=true).
  - Failures are never hidden or retried. An image refused, a slot that failed, a board in use by
    another process, a board that is missing or of a type C(setzirn) does not serve fail the task with
    the tool's own failure lines and its exit code. Retrying is the playbook's choice
    (C(retries)/C(until), C(ignore_errors)).
  - C(setzirn) runs with the environment the task gives the module (the C(environment) keyword) and
    nothing else of the managed host's state.
author:
  - setzirn maintainers (@zirn)
requirements:
  - setzirn with C(--verify) and C(--json) (JSON schema 1) on the managed host
  - read and write access to C(/dev/korvel_INDEX) (root, or a member of the group C(zirn))
options:
  index:
    description:
      - The board's index, 0 to 15, as C(setzirn -d) lists it (the number of C(/dev/korvel_N)).
    type: int
    required: true
  images:
    description:
      - Exactly four paths of module images (C(.rbf) files) on the managed host, slot 0 first.
    type: list
    elements: path
    required: true
  force:
    description:
      - Accept images that do not have the size the board type expects (C(setzirn -F)), for the
        verification and the update alike.
    type: bool
    default: false
attributes:
  check_mode:
    description: Can run in check mode and return changed status prediction without modifying target.
    support: full
    details:
      - Verifies the board (which writes nothing) and reports whether an update would run.
      - An image that is not on the managed host yet (the copy of the C(zirn.boards.plant) role does
        not run in check mode) counts as a change, with a note in C(msg), never as a failure; the
        board is then only read, not verified.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: full
    details:
      - Before, each slot's module and whether the board's memory matched its image; after, each
        slot's module and its image's SHA-256.
notes:
  - A verification reads the whole configuration memory (minutes on a LUNDRA board at its slowest),
    but writes only the requests that put the memory into read mode; an unchanged board is never
    erased, programmed or reloaded.
  - A slot whose module C(setzirn) does not know (a new module type) is never taken as converged,
    so such a board is updated on every run until C(setzirn) learns the module.
extends_documentation_fragment:
  - zirn.boards.setzirn
seealso:
  - module: zirn.boards.board_info
'''

EXAMPLES = r'''
- name: Board 0 runs the approved modules
  zirn.boards.board:
    index: 0
    images:
      - /var/lib/zirn/images/SC11.rbf
      - /var/lib/zirn/images/TL13.rbf
      - /var/lib/zirn/images/SI12.rbf
      - /var/lib/zirn/images/PW11.rbf

- name: A LUNDRA image of a size the tool does not expect, known to be right
  zirn.boards.board:
    index: 3
    images: "{{ lundra_images }}"
    force: true
    setzirn: /opt/zirn/bin/setzirn

- name: Try a busy board again a few times (the module itself never retries)
  zirn.boards.board:
    index: 1
    images: "{{ board1_images }}"
  register: board1
  retries: 3
  delay: 30
  until: board1 is succeeded or board1.rc != 5
'''

RETURN = r'''
rc:
  description:
    - The exit code of the update when one ran; 0 when none ran (the board was converged, or check
      mode).
    - When the task fails before an update, the exit code of the run that failed (verification or
      display), 1 no board at the index, 2 a type C(setzirn) does not serve, 3 an image refused,
      4 the board could not be read, 5 the board is in use by another process.
    - The update's own failures are 3, 4 (a slot failed; the board was not reloaded) and 5.
  returned: always
  type: int
  sample: 0
verify_rc:
  description:
    - The exit code of the verification; 0 all four slots identical, 6 at least one differs.
  returned: when the verification ran
  type: int
  sample: 6
slots_before:
  description:
    - The board's four slots as C(setzirn --json) gives them, read before anything was written.
  returned: when the board answered
  type: list
  elements: dict
  contains:
    slot:
      description: Slot number, 0 to 3.
      type: int
    module_id:
      description: The 32-bit module id the slot reports.
      type: int
    function:
      description: Its two-character function code; null when its bytes are not printable.
      type: str
    function_name:
      description: The function's name as the display prints it (C(UNKNOWN 0x....) for an unknown code).
      type: str
    version:
      description: The module version (C(1.2)); null when the display prints none.
      type: str
  sample:
    - {slot: 0, module_id: 1396912432, function: SC, function_name: Incremental counter, version: "1.0"}
    - {slot: 1, module_id: 1414279474, function: TL, function_name: TTL I/O, version: "1.2"}
    - {slot: 2, module_id: 1397305649, function: SI, function_name: SSI counter, version: "1.1"}
    - {slot: 3, module_id: 1347891504, function: PW, function_name: Pulse Width Modulation, version: "1.0"}
slots_after:
  description:
    - The four slots as the board reports them after the update, in the form of C(slots_before).
  returned: when an update ran and succeeded (never in check mode)
  type: list
  elements: dict
differing_slots:
  description:
    - The slots whose memory differs from their image.
  returned: when the verification ran and read the board
  type: list
  elements: int
  sample: [1, 2]
unknown_slots:
  description:
    - The slots that reported no module C(setzirn) knows before anything was written; they make the
      board not converged even when its memory holds the images.
  returned: when the board answered
  type: list
  elements: int
  sample: []
missing_images:
  description:
    - In check mode, the images that are not on the managed host yet.
  returned: in check mode, when an image is missing
  type: list
  elements: str
msg:
  description:
    - What happened. On failure, the tool's own failure lines (the last lines it wrote, never a
      LUNDRA update's whole progress output).
  returned: always
  type: str
  sample: "Verifying module 1... failed!\nupdateModule() failed with error -2"
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zirn.boards.plugins.module_utils.setzirn import (
    EXIT_DIFFERS, EXIT_DONE, EXIT_SLOT_FAILED, SLOTS, ToolError, board_slots, differing_slots,
    failure_lines, failure_msg, module_label, run_json, run_tool, tool_path, unknown_slots)


def image_arguments(images, force):
    arguments = []
    for path in images:
        arguments += ['-f', path]
    return arguments + (['-F'] if force else [])


def slot_list(slots):
    return ', '.join(str(slot) for slot in slots)


def verdict(verify_rc, document):
    """What a verification says of the board: its slots, those that differ,
    those without a known module, and whether an update is needed."""
    slots = board_slots(document)
    verification = document.get('verify')
    if not isinstance(verification, dict) or not isinstance(verification.get('slots'), list):
        raise ToolError('the JSON document of setzirn --verify has no verify member')
    differing = differing_slots(verification)
    unknown = unknown_slots(slots)
    needed = verify_rc == EXIT_DIFFERS or bool(differing) or bool(unknown)
    return dict(slots=slots, differing=differing, unknown=unknown, needed=needed,
                verification=verification)


def update_reason(index, found):
    reasons = []
    if found['differing']:
        reasons.append('slots %s differ from their images' % slot_list(found['differing']))
    if found['unknown']:
        reasons.append('slots %s report no known module' % slot_list(found['unknown']))
    return 'board %d: %s' % (index, '; '.join(reasons) or 'the verification found a difference')


# The diff's lines name each slot's module and its memory; a slot that
# stays as it is reads the same before and after, so that only the slots
# that change show in the diff.
def memory_line(image):
    return 'memory holds image %s (sha256 %s)' % (image.get('path', '?'), image.get('sha256', '?'))


def diff_before(found):
    compared = {slot['slot']: slot for slot in found['verification']['slots']}
    lines = []
    for slot in found['slots']:
        image = compared.get(slot['slot'], {})
        if image.get('identical'):
            state = memory_line(image)
        else:
            state = 'memory differs from image %s (%s bytes)' % (image.get('path', '?'),
                                                                 image.get('differing_bytes', '?'))
        lines.append('slot %d: %s, %s' % (slot['slot'], module_label(slot), state))
    return '\n'.join(lines) + '\n'


def diff_after(found, slots_after):
    """After the update, or in check mode what it would give: a slot whose
    memory and module stay keeps its module, the others the module that
    the board reports once it has loaded the image."""
    compared = {slot['slot']: slot for slot in found['verification']['slots']}
    lines = []
    for slot in found['slots']:
        number = slot['slot']
        image = compared.get(number, {})
        if slots_after:
            module = module_label(slots_after[number])
        elif image.get('identical') and number not in found['unknown']:
            module = module_label(slot)
        else:
            module = 'the module of the image'
        lines.append('slot %d: %s, %s' % (number, module, memory_line(image)))
    return '\n'.join(lines) + '\n'


def fail(module, msg, **result):
    result.setdefault('changed', False)
    module.fail_json(msg=msg, **result)


def check_without_images(module, tool, index, missing):
    """Check mode with images the host does not hold yet: nothing can be
    compared, so the board is only read, and the run would write it."""
    rc, document, message = run_json(module, tool, ['-b', str(index), '-d'])
    if message is not None:
        slots = document.get('board', {}).get('slots') if document else None
        extra = dict(slots_before=slots) if slots else {}
        fail(module, message, rc=rc, **extra)
    try:
        slots = board_slots(document)
    except ToolError as error:
        fail(module, str(error), rc=rc)
    result = dict(
        changed=True, rc=EXIT_DONE, slots_before=slots, unknown_slots=unknown_slots(slots),
        missing_images=missing,
        msg='board %d: not verified, images not on the host yet (a real run copies them first): %s'
            % (index, ', '.join(missing)))
    if module._diff:
        result['diff'] = dict(
            before=''.join('slot %d: %s, memory not compared\n' % (slot['slot'], module_label(slot))
                           for slot in slots),
            after=''.join('slot %d: image %s (not on the host yet)\n' % (slot, path)
                          for slot, path in enumerate(module.params['images'])))
    module.exit_json(**result)


def verify(module, tool, index, images, force):
    rc, document, message = run_json(module, tool,
                                     ['-b', str(index), '--verify'] + image_arguments(images, force),
                                     accepted=(EXIT_DONE, EXIT_DIFFERS))
    if message is not None:
        extra = {}
        if document and isinstance(document.get('board'), dict) and document['board'].get('slots'):
            extra['slots_before'] = document['board']['slots']
        fail(module, message, rc=rc, verify_rc=rc, **extra)
    try:
        return rc, verdict(rc, document)
    except (ToolError, KeyError, TypeError) as error:
        fail(module, 'setzirn --verify: %s' % error, rc=rc, verify_rc=rc)


def update(module, tool, index, images, force, found, result):
    rc, stdout, stderr = run_tool(module, tool, ['-b', str(index)] + image_arguments(images, force))
    result['rc'] = rc
    if rc != EXIT_DONE:
        # A slot that failed, or a run cut off, has erased and written the board.
        result['changed'] = rc == EXIT_SLOT_FAILED or rc < 0
        fail(module, failure_msg(rc, '\n'.join(failure_lines(stdout, stderr))), **result)
    result['changed'] = True
    after_rc, document, message = run_json(module, tool, ['-b', str(index), '-d'])
    slots_after = None
    if message is None:
        try:
            slots_after = board_slots(document)
        except ToolError as error:
            message = str(error)
    if slots_after is None:
        module.warn('board %d was updated, but reading it back failed (exit %d): %s'
                    % (index, after_rc, message))
    else:
        result['slots_after'] = slots_after
        still_unknown = unknown_slots(slots_after)
        if still_unknown:
            module.warn('board %d was updated, but slots %s report no known module'
                        % (index, slot_list(still_unknown)))
    result['msg'] = update_reason(index, found) + ': updated'
    if module._diff:
        result['diff'] = dict(before=diff_before(found), after=diff_after(found, slots_after))
    module.exit_json(**result)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            index=dict(type='int', required=True),
            images=dict(type='list', elements='path', required=True),
            force=dict(type='bool', default=False),
            setzirn=dict(type='path'),
        ),
        supports_check_mode=True,
    )
    index = module.params['index']
    images = module.params['images']
    force = module.params['force']
    if len(images) != SLOTS:
        fail(module, 'images: exactly %d paths, slot 0 first; %d given' % (SLOTS, len(images)),
             rc=0)
    tool = tool_path(module, module.params['setzirn'])

    if module.check_mode:
        missing = [path for path in images if not os.path.exists(path)]
        if missing:
            check_without_images(module, tool, index, missing)

    verify_rc, found = verify(module, tool, index, images, force)
    result = dict(changed=False, rc=EXIT_DONE, verify_rc=verify_rc, slots_before=found['slots'],
                  differing_slots=found['differing'], unknown_slots=found['unknown'])
    if not found['needed']:
        result['msg'] = 'board %d holds the four images' % index
        module.exit_json(**result)
    if module.check_mode:
        result['changed'] = True
        result['msg'] = update_reason(index, found) + ': would be updated'
        if module._diff:
            result['diff'] = dict(before=diff_before(found), after=diff_after(found, None))
        module.exit_json(**result)
    update(module, tool, index, images, force, found, result)


if __name__ == '__main__':
    main()
