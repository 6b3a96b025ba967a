#!/usr/bin/python
# -*- coding: utf-8 -*-

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r'''
---
module: board
short_description: Keep ZIRN boards on their four module images
version_added: "1.0.0"
description:
  - Brings a ZIRN I/O board of the managed host (KORVEL 10K10 or 10K20, LUNDRA, PELLAN) to four
    module images, slot 0 first, with C(setzirn); or, with I(boards), several boards one after the
    other.
  - It first verifies the board against the images without writing anything
    (C(setzirn --json -b INDEX --verify)). When all four slots hold their images, every slot runs a
    module, and no update of the board is recorded as unfinished, nothing is written and the task
    reports C(changed=false).
  - A slot runs no module when its module id reads erased (C(0xFFFFFFFF)) or zero, or its function
    code is not printable (a load or reload that failed). A printable code that C(setzirn) does not
    know is a module of its own and counts as loaded.
  - An update that wrote the memory but never reached the reload (a failed read-back, a crash, a
    power cut) leaves a record that C(setzirn --verify) reports; the FPGAs may still run the earlier
    modules, so such a board is updated again, even though its memory holds the images.
  - Otherwise it runs the update (C(setzirn -b INDEX -f ... -f ... -f ... -f ...)), which erases the
    board's configuration memory, programs and verifies the four images and reloads the board, and
    reports C(changed=true).
  - Failures are never hidden or retried. An image refused, a slot that failed, a board in use by
    another process, a board that is missing or of a type C(setzirn) does not serve fail the task with
    the tool's own failure lines and its exit code. Retrying is the playbook's choice
    (C(retries)/C(until), C(ignore_errors)).
  - With I(boards), the boards are brought to their images in the order given, and the first board
    that fails ends the task; the boards after it are not touched.
  - After an update, successful or failed with a slot (exit code 4), the module reads the board
    once (C(setzirn --json -b INDEX -d)) and returns the update's own figures, the newest entry of
    the history C(setzirn) keeps of the board's updates, in C(update_figures). An update that gave
    the wear warning (one of the tool's wear rules found its flash may be wearing out) adds the
    tool's warning line to the task's warnings, a failed update too; the warning alone never fails
    the task.
  - C(setzirn) runs with the environment the task gives the module (the C(environment) keyword) and
    nothing else of the managed host's state.
author:
  - setzirn maintainers (@zirn)
requirements:
  - setzirn 1.1.0 or later on the managed host (C(--verify), C(--json) with JSON schema 1,
    C(--sha256)); the module checks C(setzirn --version) and fails when it is older
  - read and write access to C(/dev/korvel_INDEX) (root, or a member of the group C(zirn))
options:
  index:
    description:
      - The board's index, 0 to 15, as C(setzirn -d) lists it (the number of C(/dev/korvel_N)).
      - Required unless I(boards) is given.
    type: int
  images:
    description:
      - Exactly four paths of module images (C(.rbf) files) on the managed host, slot 0 first.
      - Required with I(index).
    type: list
    elements: path
  force:
    description:
      - Accept images that do not have the size the board type expects (C(setzirn -F)), for the
        verification and the update alike.
    type: bool
    default: false
  sha256:
    description:
      - The SHA-256 of each image, four digests in hexadecimal, slot 0 first
        (C(setzirn --sha256)), for the verification and the update alike.
      - An image on the host whose bytes do not have its digest is refused before the board is
        touched (exit code 3), so the bytes written are those the digests name.
    type: list
    elements: str
  boards:
    description:
      - Several boards, in the order they are brought to their images, in one run of the module;
        instead of I(index), I(images), I(force) and I(sha256).
      - The first board that fails ends the task, with that board's exit code and lines; the boards
        after it are not touched.
    type: list
    elements: dict
    suboptions:
      index:
        description: The board's index, 0 to 15.
        type: int
        required: true
      images:
        description: Four image paths on the managed host, slot 0 first.
        type: list
        elements: path
        required: true
      force:
        description: Accept images of a size the board type does not expect (C(setzirn -F)).
        type: bool
        default: false
      sha256:
        description: The SHA-256 of each image, slot 0 first.
        type: list
        elements: str
attributes:
  check_mode:
    description: Can run in check mode and return changed status prediction without modifying target.
    support: full
    details:
      - Verifies the board (which writes nothing) and reports whether an update would run.
      - An image that is not on the managed host yet (the copy of the C(zirn.boards.plant) role does
        not run in check mode) counts as a change, with a note in C(msg), never as a failure; the
        board is then only read, not verified, and the diff marks as missing only the slots whose
        images are missing.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: full
    details:
      - Before, each slot's module and whether the board's memory matched its image; after, each
        slot's module and its image's SHA-256. With I(boards), one diff for each board, headed
        with its index.
notes:
  - A verification reads the whole configuration memory (minutes on a LUNDRA board at its slowest),
    but writes only the requests that put the memory into read mode; an unchanged board is never
    erased, programmed or reloaded.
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

- name: Every board of the PC, the first failed board ending the task
  zirn.boards.board:
    boards:
      - index: 0
        images: "{{ korvel_images }}"
        sha256: "{{ korvel_digests }}"
      - index: 3
        images: "{{ lundra_images }}"
  register: boards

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
      display), 1 no board at the index, 2 a type C(setzirn) does not serve, 3 an image refused
      (a wrong size, or bytes that do not have their I(sha256)), 4 the board could not be read,
      5 the board is in use by another process.
    - The update's own failures are 3, 4 (a slot failed; the board was not reloaded) and 5.
    - With I(boards), that of the board that failed, 0 when none did.
  returned: always
  type: int
  sample: 0
results:
  description:
    - With I(boards), one result for each board that was handled, in order, each with the members
      a single board's task returns (C(index), C(changed), C(converged), C(rc), C(verify_rc),
      C(slots_before), C(slots_after), C(differing_slots), C(unloaded_slots),
      C(unfinished_update), C(update_figures), C(missing_images), C(missing_slots), C(msg),
      C(diff)), and C(failed) for the board that failed, which is the last. The boards after it
      have no result.
  returned: with I(boards)
  type: list
  elements: dict
index:
  description: The board's index.
  returned: always, for a single board
  type: int
  sample: 0
converged:
  description:
    - Whether the board holds its four images and runs a module in every slot once the task is
      done, with no unfinished update; in check mode, whether it does already (the task would not
      change it). False for a board that failed.
    - The role C(zirn.boards.plant) writes it into the node exporter's folder as
      C(zirn_board_matches_approved_images).
  returned: always, for a single board
  type: bool
  sample: true
update_figures:
  description:
    - The figures of the update that the task ran, as C(setzirn --json -b INDEX -d) records them,
      newest first, in C(board.history).
    - C(started) (ISO 8601 UTC), C(started_epoch), C(uid), C(user), C(result) (C(ok) or
      C(failed)), C(exit), C(board_type), C(slots) (each with C(path), C(bytes), C(sha256),
      C(erase_ms), C(program_ms), C(verify_ms), C(load_ms)), C(erase_ms), C(leftover_erase_ms)
      (the wait for an erase that a killed run left behind), C(reload_ms), C(retries),
      C(slowest_wait_ms), C(slowest_wait_limit_ms), C(wear_warning).
    - Absent when the history does not hold this update (it could not be written; a warning says
      so).
  returned: when an update ran, successful or failed with exit code 4 (never in check mode)
  type: dict
  sample:
    started: "2026-12-16T22:48:00Z"
    started_epoch: 1797461280
    uid: 0
    user: root
    result: ok
    exit: 0
    board_type: 1
    slots:
      - {path: /var/lib/zirn/images/SC11.rbf, bytes: 1048576, sha256: "9f86d0...",
         erase_ms: null, program_ms: 2480, verify_ms: 610, load_ms: null}
    erase_ms: 5210
    leftover_erase_ms: null
    reload_ms: 310
    retries: 0
    slowest_wait_ms: 5210
    slowest_wait_limit_ms: 20000
    wear_warning: false
verify_rc:
  description:
    - The exit code of the verification; 0 all four slots identical and no unfinished update,
      6 at least one slot differs or an unfinished update is recorded.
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
      description: The function's name as the display prints it (C(UNKNOWN 0x....) for a code
        C(setzirn) does not know).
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
unloaded_slots:
  description:
    - The slots that ran no module before anything was written (an erased or zero module id, or a
      function code that is not printable); they make the board not converged even when its
      memory holds the images.
  returned: when the board answered
  type: list
  elements: int
  sample: []
unfinished_update:
  description:
    - The update of the board that started but did not finish, as C(setzirn --verify --json) reports
      it; null when none is recorded. Such a board is updated again.
  returned: when the board answered
  type: dict
  contains:
    started:
      description: When the update started, ISO 8601 UTC.
      type: str
    uid:
      description: The user id that ran it.
      type: int
    user:
      description: The user name that ran it.
      type: str
    pid:
      description: Its process id.
      type: int
    version:
      description: The version of C(setzirn) that ran it.
      type: str
    slots:
      description: Each slot's image (C(path), C(bytes), C(sha256)).
      type: list
      elements: dict
    error:
      description: Why the record could not be read; such a record counts as unfinished.
      type: str
      returned: when the record could not be read
  sample:
    started: "2026-12-16T22:48:00Z"
    uid: 0
    user: root
    pid: 1234
    version: 1.1.0
    slots: []
missing_images:
  description:
    - In check mode, the images that are not on the managed host yet.
  returned: in check mode, when an image is missing
  type: list
  elements: str
missing_slots:
  description:
    - In check mode, the slots whose images are not on the managed host yet; the other slots'
      images are there, but the memory was not compared (a verification needs all four).
  returned: in check mode, when an image is missing
  type: list
  elements: int
  sample: [2]
msg:
  description:
    - What happened, and why the board was updated. On failure, the tool's own failure lines (the
      last lines it wrote, never a LUNDRA update's whole progress output).
  returned: always
  type: str
  sample: "Verifying module 1... failed!\nupdateModule() failed with error -2"
'''

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zirn.boards.plugins.module_utils.setzirn import (
    EXIT_DIFFERS, EXIT_DONE, EXIT_SLOT_FAILED, SLOTS, ToolError, board_slots, check_version,
    differing_slots, failure_lines, failure_msg, last_update, module_label, run_json, run_tool,
    tool_path, unloaded_slots, wear_warnings)

BOARD_OPTIONS = dict(
    index=dict(type='int', required=True),
    images=dict(type='list', elements='path', required=True),
    force=dict(type='bool', default=False),
    sha256=dict(type='list', elements='str'),
)


class BoardFailed(Exception):
    """One board's task result, failed: the boards after it are not touched."""

    def __init__(self, result):
        super(BoardFailed, self).__init__(result['msg'])
        self.result = result


def fail(msg, **result):
    result.setdefault('changed', False)
    result['converged'] = False
    result['failed'] = True
    result['msg'] = msg
    raise BoardFailed(result)


def image_arguments(board):
    arguments = []
    for path in board['images']:
        arguments += ['-f', path]
    for digest in board['sha256'] or []:
        arguments += ['--sha256', digest]
    return arguments + (['-F'] if board['force'] else [])


def slot_list(slots):
    return ', '.join(str(slot) for slot in slots)


def verdict(verify_rc, document):
    """What a verification says of the board: its slots, those that differ,
    those that run no module, the update that did not finish, and whether
    an update is needed."""
    slots = board_slots(document)
    verification = document.get('verify')
    if not isinstance(verification, dict) or not isinstance(verification.get('slots'), list):
        raise ToolError('the JSON document of setzirn --verify has no verify member')
    differing = differing_slots(verification)
    unloaded = unloaded_slots(slots)
    unfinished = verification.get('unfinished_update')
    needed = (verify_rc == EXIT_DIFFERS or bool(differing) or bool(unloaded)
              or unfinished is not None)
    return dict(slots=slots, differing=differing, unloaded=unloaded, unfinished=unfinished,
                needed=needed, verification=verification)


def unfinished_reason(unfinished):
    if unfinished.get('error') or not unfinished.get('started'):
        cause = 'an unfinished update is recorded, but its record could not be read (%s)' % (
            unfinished.get('error') or 'no start time')
    else:
        cause = 'the update started %s by %s (pid %s) did not finish' % (
            unfinished['started'], unfinished.get('user', 'an unknown user'),
            unfinished.get('pid', '?'))
    return cause + '; the FPGAs may still run the earlier modules'


def update_reason(index, found):
    reasons = []
    if found['differing']:
        reasons.append('slots %s differ from their images' % slot_list(found['differing']))
    if found['unloaded']:
        reasons.append('slots %s run no module' % slot_list(found['unloaded']))
    if found['unfinished'] is not None:
        reasons.append(unfinished_reason(found['unfinished']))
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
    the board reports once it has loaded the image. After an unfinished
    update every slot loads its image anew."""
    compared = {slot['slot']: slot for slot in found['verification']['slots']}
    lines = []
    for slot in found['slots']:
        number = slot['slot']
        image = compared.get(number, {})
        if slots_after:
            module = module_label(slots_after[number])
        elif (image.get('identical') and number not in found['unloaded']
              and found['unfinished'] is None):
            module = module_label(slot)
        else:
            module = 'the module of the image'
        lines.append('slot %d: %s, %s' % (number, module, memory_line(image)))
    return '\n'.join(lines) + '\n'


def shown_board(document):
    board = document.get('board') if isinstance(document, dict) else None
    return board if isinstance(board, dict) else {}


def check_without_images(module, tool, board, missing):
    """Check mode with images the host does not hold yet: a verification
    needs all four, so the board is only read, and the run would write it."""
    index = board['index']
    rc, document, message = run_json(module, tool, ['-b', str(index), '-d'])
    if message is not None:
        slots = shown_board(document).get('slots')
        fail(message, rc=rc, index=index, **(dict(slots_before=slots) if slots else {}))
    try:
        slots = board_slots(document)
    except ToolError as error:
        fail(str(error), rc=rc, index=index)
    missing_slots = [slot for slot, path in enumerate(board['images']) if path in missing]
    present_slots = [slot for slot in range(SLOTS) if slot not in missing_slots]
    msg = 'board %d: not verified: the images of slots %s are not on the host yet (a real run ' \
          'copies them first): %s' % (index, slot_list(missing_slots), ', '.join(missing))
    if present_slots:
        msg += '; the images of slots %s are on the host, the memory was not compared' % (
            slot_list(present_slots))
    result = dict(
        changed=True, converged=False, rc=EXIT_DONE, index=index, slots_before=slots,
        unloaded_slots=unloaded_slots(slots), missing_images=missing, missing_slots=missing_slots,
        unfinished_update=shown_board(document).get('unfinished_update'), msg=msg)
    if module._diff:
        result['diff'] = dict(
            before=''.join('slot %d: %s, memory not compared\n' % (slot['slot'], module_label(slot))
                           for slot in slots),
            after=''.join('slot %d: image %s (%s)\n' % (
                slot, path, 'not on the host yet' if slot in missing_slots
                else 'on the host, memory not compared')
                for slot, path in enumerate(board['images'])))
    return result


def verify(module, tool, board):
    index = board['index']
    rc, document, message = run_json(module, tool,
                                     ['-b', str(index), '--verify'] + image_arguments(board),
                                     accepted=(EXIT_DONE, EXIT_DIFFERS))
    if message is not None:
        extra = {}
        if shown_board(document).get('slots'):
            extra['slots_before'] = document['board']['slots']
        fail(message, rc=rc, verify_rc=rc, index=index, **extra)
    try:
        return rc, verdict(rc, document)
    except (ToolError, KeyError, TypeError) as error:
        fail('setzirn --verify: %s' % error, rc=rc, verify_rc=rc, index=index)


def recorded_figures(index, rc, document, board):
    """The newest entry of the board's history when it is this update's:
    its exit code, and with I(sha256) the images' digests, match. None
    when the tool keeps no history; a warning says so when the history
    lacks this update (it could not be written)."""
    shown = shown_board(document)
    if 'history' not in shown:
        return None, None
    figures = last_update(shown)
    digests = [digest.lower() for digest in board['sha256'] or []]
    if (figures is not None and figures.get('exit') == rc
            and (not digests or [slot.get('sha256') for slot in figures.get('slots', [])]
                 == digests)):
        return figures, None
    return None, 'board %d: the history of its updates does not hold this one%s' % (
        index, ' (%s)' % shown['history_error'] if shown.get('history_error') else '')


def warn_of_wear(module, index, stderr, figures):
    """The tool's wear warning, as it printed it; the figures' verdict when
    its line could not be told apart."""
    lines = wear_warnings(stderr)
    for line in lines:
        module.warn(line)
    if not lines and figures and figures.get('wear_warning'):
        module.warn('board %d: the update gave the wear warning: its flash may be wearing out'
                    % index)


def update(module, tool, board, found, result):
    index = board['index']
    rc, stdout, stderr = run_tool(module, tool, ['-b', str(index)] + image_arguments(board))
    result['rc'] = rc
    # A slot that failed, or a run cut off, has erased and written the board.
    written = rc == EXIT_DONE or rc == EXIT_SLOT_FAILED or rc < 0
    result['changed'] = written
    if rc not in (EXIT_DONE, EXIT_SLOT_FAILED):
        fail(failure_msg(rc, '\n'.join(failure_lines(stdout, stderr))), **result)
    # One display after the update: the slots the board now runs, and the
    # update's own figures, newest in the board's history.
    after_rc, document, message = run_json(module, tool, ['-b', str(index), '-d'])
    figures, missing = recorded_figures(index, rc, document, board)
    if figures is not None:
        result['update_figures'] = figures
    elif missing and rc == EXIT_DONE:
        module.warn(missing)
    # A board that failed its update is warned of too: its flash may be
    # why it failed.
    warn_of_wear(module, index, stderr, figures)
    if rc != EXIT_DONE:
        fail(failure_msg(rc, '\n'.join(failure_lines(stdout, stderr))), **result)
    slots_after = None
    if message is None:
        try:
            slots_after = board_slots(document)
        except ToolError as error:
            message = str(error)
    result['converged'] = False
    if slots_after is None:
        module.warn('board %d was updated, but reading it back failed (exit %d): %s'
                    % (index, after_rc, message))
    else:
        result['slots_after'] = slots_after
        still_unloaded = unloaded_slots(slots_after)
        if still_unloaded:
            module.warn('board %d was updated, but slots %s run no module'
                        % (index, slot_list(still_unloaded)))
        result['converged'] = not still_unloaded
    result['msg'] = update_reason(index, found) + ': updated'
    if module._diff:
        result['diff'] = dict(before=diff_before(found), after=diff_after(found, slots_after))
    return result


def check_board(board):
    if len(board['images']) != SLOTS:
        fail('images: exactly %d paths, slot 0 first; %d given' % (SLOTS, len(board['images'])),
             rc=0, index=board['index'])
    if board['sha256'] is not None and len(board['sha256']) != SLOTS:
        fail('sha256: exactly %d digests, slot 0 first, or none; %d given'
             % (SLOTS, len(board['sha256'])), rc=0, index=board['index'])


def converge(module, tool, board):
    """One board's task result; BoardFailed when the board failed."""
    index = board['index']
    if module.check_mode:
        missing = [path for path in board['images'] if not os.path.exists(path)]
        if missing:
            return check_without_images(module, tool, board, missing)

    verify_rc, found = verify(module, tool, board)
    result = dict(changed=False, converged=not found['needed'], rc=EXIT_DONE, index=index,
                  verify_rc=verify_rc, slots_before=found['slots'],
                  differing_slots=found['differing'], unloaded_slots=found['unloaded'],
                  unfinished_update=found['unfinished'])
    if not found['needed']:
        result['msg'] = 'board %d holds the four images' % index
        return result
    if module.check_mode:
        result['changed'] = True
        result['msg'] = update_reason(index, found) + ': would be updated'
        if module._diff:
            result['diff'] = dict(before=diff_before(found), after=diff_after(found, None))
        return result
    return update(module, tool, board, found, result)


def headed(diff, index):
    return dict(diff, before_header='board %d' % index, after_header='board %d' % index)


def converge_all(module, tool, boards):
    """The boards one after the other, up to the first that fails: a board
    that failed (an image refused, a slot that failed) would most likely
    fail, or do harm, on the next board as well."""
    results = []
    for board in boards:
        try:
            results.append(converge(module, tool, board))
        except BoardFailed as failed:
            results.append(failed.result)
            break
    outcome = dict(changed=any(result['changed'] for result in results), results=results,
                   rc=EXIT_DONE)
    diffs = [headed(result['diff'], result['index']) for result in results if 'diff' in result]
    if diffs:
        outcome['diff'] = diffs
    last = results[-1] if results else {}
    if last.get('failed'):
        outcome['rc'] = last['rc']
        module.fail_json(msg=last['msg'], **outcome)
    outcome['msg'] = '\n'.join(result['msg'] for result in results) or 'no board listed'
    module.exit_json(**outcome)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            index=dict(type='int'),
            images=dict(type='list', elements='path'),
            force=dict(type='bool', default=False),
            sha256=dict(type='list', elements='str'),
            boards=dict(type='list', elements='dict', options=BOARD_OPTIONS),
            setzirn=dict(type='path'),
        ),
        mutually_exclusive=[('boards', 'index'), ('boards', 'images'), ('boards', 'sha256')],
        required_one_of=[('boards', 'index')],
        required_together=[('index', 'images')],
        supports_check_mode=True,
    )
    boards = module.params['boards']
    single = boards is None
    if single:
        boards = [dict((name, module.params[name]) for name in BOARD_OPTIONS)]
    try:
        for board in boards:
            check_board(board)
    except BoardFailed as failed:
        module.fail_json(**failed.result)
    tool = tool_path(module, module.params['setzirn'])
    check_version(module, tool)
    if not single:
        converge_all(module, tool, boards)
    try:
        module.exit_json(**converge(module, tool, boards[0]))
    except BoardFailed as failed:
        module.fail_json(**failed.result)


if __name__ == '__main__':
    main()
