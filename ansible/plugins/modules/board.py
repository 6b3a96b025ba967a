#!/usr/bin/python
# -*- coding: utf-8 -*-

# Copyright (C) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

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
  - With I(backup), the board's images are read out of its memory (C(setzirn -b INDEX --read)) into
    I(backup_dir) right before an update writes it; never for a board that holds its images, never
    in check mode. A backup that fails fails the board before anything is written.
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
        verification and the update alike. False when not given.
      - Not with I(boards), where each board has its own I(boards[].force); given with I(boards),
        it is refused.
    type: bool
  sha256:
    description:
      - The SHA-256 of each image, four digests in hexadecimal, slot 0 first
        (C(setzirn --sha256)), for the verification and the update alike.
      - An image on the host whose bytes do not have its digest is refused before the board is
        touched (exit code 3), so the bytes written are those the digests name.
    type: list
    elements: str
  sources:
    description:
      - The name each image is known by, four names, slot 0 first (the role passes the image paths
        its inventory gives, whose copies on the host are named by their SHA-256).
      - Messages and diffs name each image by it, beside the path on the host.
      - Passed to C(setzirn --source), which records it beside each image's path in the audit
        records, when the tool knows that option (its C(--help) names it); an older tool updates
        the same without it.
    type: list
    elements: str
  verdicts:
    description:
      - The node exporter's textfile folder (its C(--collector.textfile.directory)), where the
        task writes each board's verdict against its images once the boards are done, as
        M(zirn.boards.verdicts) does (C(zirn_ansible.prom)); on every path of the task that reaches
        the boards, in check mode too. 1 for a board that is C(converged), 0 for one that is not,
        failed, or was not reached after a board that failed.
      - The file is replaced whole, by a rename, and its renewal is no change. A folder that does not
        exist is left so; a warning says so, and C(verdicts.written) is false.
      - The role C(zirn.boards.plant) gives its C(zirn_metrics_dir), so that a second run writes its
        verdicts without a task of its own.
    type: path
  verdicts_time:
    description:
      - The Unix time that the verdicts give as the time of the check
        (C(zirn_board_approved_check_timestamp_seconds)); by default the managed host's clock when
        they are written. The role gives the controller's.
    type: int
  boards:
    description:
      - Several boards, in the order they are brought to their images, in one run of the module;
        instead of I(index), I(images), I(force), I(sha256) and I(sources).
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
      sources:
        description: The name each image is known by, slot 0 first (see I(sources)).
        type: list
        elements: str
  backup:
    description:
      - Before an update writes a board, read its four images out of its configuration memory
        (C(setzirn --read)) into I(backup_dir), as
        C(board-INDEX-YYYYMMDDTHHMMSS.ffffffZ-slot-K.rbf) (the time in UTC); with I(boards), for
        each board that is updated.
      - Never for a board that holds its images, never in check mode.
      - A backup that fails (the board could not be read, a file could not be created) fails the
        board before anything is written, with the exit code of C(setzirn --read).
      - A board with an unfinished update is updated without a backup, with a warning that says
        why; its memory holds part of that update, no set of images the board ran.
      - The length of each image comes from the board's history (the length its last update
        programmed). With no update recorded, C(setzirn) assumes it (the board type's standard
        size; on a PELLAN board, up to where the memory reads erased); the backup is kept, and a
        warning names the slots whose length was assumed.
    type: bool
    default: false
  backup_dir:
    description:
      - The folder on the managed host for the backups; created when missing.
      - Required with I(backup).
    type: path
  backup_keep:
    description:
      - How many backups of each board I(backup_dir) keeps; after a backup, the board's older ones
        are removed. At least 1.
    type: int
    default: 5
  backup_fetch_dir:
    description:
      - With I(backup), a folder on the controller, an absolute path, to which the same task
        fetches each backup it made, as C(HOST/board-INDEX/YYYYMMDDTHHMMSS.ffffffZ/slot-K.rbf)
        (C(HOST) the inventory name), also that of a board whose update then failed. Beside the
        four files, C(board.yml) holds the board's entry for the role's C(zirn_boards) that writes
        them back, with C(force) as I(backup_force) says.
      - A path that is not absolute fails the task before the board is read. A backup that cannot
        be fetched fails the task; it stays on the host.
    type: path
  backup_fetch_base:
    description:
      - The controller's folder that the image paths of C(board.yml) are relative to, when the
        backups lie in it (the role's C(zirn_image_base)); other paths are written whole.
    type: path
attributes:
  check_mode:
    support: full
    details:
      - Verifies the board (which writes nothing) and reports whether an update would run. No
        backup is made.
      - An image that is not on the managed host yet (the copy of the C(zirn.boards.plant) role does
        not run in check mode) counts as a change, with a note in C(msg), never as a failure; the
        board is then only read, not verified, and the diff marks as missing only the slots whose
        images are missing.
  diff_mode:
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
  - zirn.boards.attributes
  - zirn.boards.attributes.action_group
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

- name: One setzirn for both modules of the collection, set once for the block
  module_defaults:
    group/zirn.boards.setzirn:
      setzirn: /opt/zirn/bin/setzirn
  block:
    - name: Read the boards
      zirn.boards.board_info:
      register: zirn

    - name: Board 0 runs the approved modules
      zirn.boards.board:
        index: 0
        images: "{{ korvel_images }}"

- name: Keep each board's earlier images on the host before it is written
  zirn.boards.board:
    boards:
      - index: 0
        images: "{{ korvel_images }}"
    backup: true
    backup_dir: /var/lib/zirn/images/backup
    backup_keep: 3
    # And to the controller, beside the entry that writes them back.
    backup_fetch_dir: "{{ inventory_dir }}/backups"
    backup_fetch_base: "{{ inventory_dir }}"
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
    - The update's own failures are 3, 4 (the update did not finish, a slot failed, or the driver
      refused the reload; run the update again), 5, and 7 (the tool could not keep its records in
      the state folder, and nothing was written).
    - An update that ended with 0 but whose display afterwards shows an unfinished update or a slot
      without a module fails with 0 here and the reason in C(msg).
    - With I(boards), that of the board that failed, 0 when none did.
  returned: always
  type: int
  sample: 0
results:
  description:
    - With I(boards), one result for each board that was handled, in order, each with the members
      a single board's task returns (C(index), C(changed), C(converged), C(rc), C(verify_rc),
      C(slots_before), C(slots_after), C(differing_slots), C(unloaded_slots),
      C(unfinished_update), C(update_figures), C(missing_images), C(missing_slots),
      C(backup_images), C(backup_file), C(backup_force), C(backup_fetched), C(backups_removed),
      C(msg), C(diff)), and C(failed) for the board that failed, which is the last. The boards
      after it have no result.
  returned: with I(boards)
  type: list
  elements: dict
  contains:
    index:
      description: The board's index.
      type: int
    changed:
      description: Whether the board was updated (in check mode, would be).
      type: bool
    converged:
      description: As C(converged) of a single board.
      type: bool
    rc:
      description: As C(rc) of a single board.
      type: int
    failed:
      description: True for the board that failed.
      type: bool
      returned: for the board that failed
    msg:
      description: What happened to the board, or its failure lines.
      type: str
  sample:
    - {index: 0, changed: false, converged: true, rc: 0, verify_rc: 0, differing_slots: [],
       unloaded_slots: [], unfinished_update: null, msg: board 0 holds the four images}
    - {index: 3, changed: true, converged: true, rc: 0, verify_rc: 6, differing_slots: [1],
       unloaded_slots: [], unfinished_update: null, msg: "board 3: slots 1 differ from their images: updated"}
verdicts:
  description: What became of the verdicts for the node exporter.
  returned: with I(verdicts), once the boards were reached
  type: dict
  contains:
    written:
      description: Whether the file was written; false when the folder does not exist.
      type: bool
    path:
      description: The file written, or that would have been.
      type: str
    matching:
      description: The boards written with 1.
      type: list
      elements: int
    msg:
      description: What was written, or why nothing was.
      type: str
  sample:
    written: true
    path: /var/lib/prometheus/node-exporter/zirn_ansible.prom
    matching: [0]
    msg: verdicts of boards 0 written to /var/lib/prometheus/node-exporter/zirn_ansible.prom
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
    - After an update, on the board's word alone, the display after the update must show a module
      in every slot and no update recorded as unfinished (a reload that the driver refused leaves
      its record standing). Otherwise the board's result fails, with the tool's last lines.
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
  contains:
    started:
      description: When the update started, ISO 8601 UTC.
      type: str
    started_epoch:
      description: The same, in seconds since the epoch.
      type: int
    uid:
      description: The user id that ran the update.
      type: int
    user:
      description: The user name that ran the update.
      type: str
    result:
      description: C(ok) or C(failed).
      type: str
    exit:
      description: The update's exit code.
      type: int
    board_type:
      description: The driver's number for the board type.
      type: int
    slots:
      description:
        - Each slot's image and times, slot 0 first (C(path), C(bytes), C(sha256), C(erase_ms),
          C(program_ms), C(verify_ms), C(load_ms)).
      type: list
      elements: dict
    erase_ms:
      description: The erase of the configuration memory, in milliseconds.
      type: int
    leftover_erase_ms:
      description: The wait for an erase that a killed run left behind, or null.
      type: int
    reload_ms:
      description: The reload of the board's FPGAs, in milliseconds.
      type: int
    retries:
      description: The requests the tool sent again.
      type: int
    slowest_wait_ms:
      description: The longest wait of the update, in milliseconds.
      type: int
    slowest_wait_limit_ms:
      description: The time limit of that wait, in milliseconds.
      type: int
    wear_warning:
      description: Whether the update gave the wear warning.
      type: bool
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
      description: The function's name as the display prints it.
      type: str
    version:
      description: The module version; null when the display prints none.
      type: str
  sample:
    - {slot: 0, module_id: 1396912433, function: SC, function_name: Incremental counter, version: "1.1"}
    - {slot: 1, module_id: 1414279475, function: TL, function_name: TTL I/O, version: "1.3"}
    - {slot: 2, module_id: 1397305650, function: SI, function_name: SSI counter, version: "1.2"}
    - {slot: 3, module_id: 1347891505, function: PW, function_name: Pulse Width Modulation, version: "1.1"}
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
    - With C(in_progress) true, the update is under way (its process still runs on this boot); the
      board is not called unfinished for it.
  returned: when the board answered
  type: dict
  contains:
    in_progress:
      description: True while the update's process is alive on this boot; the update is under way,
        not unfinished.
      type: bool
      returned: when the tool reports it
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
  sample: [/var/lib/zirn/images/SI12.rbf]
missing_slots:
  description:
    - In check mode, the slots whose images are not on the managed host yet; the other slots'
      images are there, but the memory was not compared (a verification needs all four).
  returned: in check mode, when an image is missing
  type: list
  elements: int
  sample: [2]
backup_images:
  description:
    - With I(backup), the board's four images as C(setzirn --read) read them out of its memory
      before the update, slot 0 first.
    - Also in the result of a board whose update then failed, whose images they are.
  returned: when a backup was made
  type: list
  elements: dict
  contains:
    slot:
      description: Slot number, 0 to 3.
      type: int
    path:
      description: The file on the managed host.
      type: str
    sha256:
      description: The SHA-256 of its bytes.
      type: str
    bytes:
      description: Its length.
      type: int
    length_from:
      description:
        - Where the length came from, C(history) (the length the board's last update programmed),
          C(standard) (assumed when no update is recorded, the board type's standard size) or
          C(erased_end) (assumed when no update is recorded, up to where the memory reads erased).
      type: str
  sample:
    - {slot: 0, path: /var/lib/zirn/images/backup/board-0-20261218T011500.123456Z-slot-0.rbf,
       sha256: "0fbd423b3fcc01f7b4b488984ae0000428f352fc7d7409ef71eba01f8023a44e", bytes: 28941,
       length_from: history}
backup_file:
  description:
    - The paths of the four files of I(backup_images), slot 0 first.
  returned: when a backup was made
  type: list
  elements: str
  sample:
    - /var/lib/zirn/images/backup/board-0-20261218T011500.123456Z-slot-0.rbf
    - /var/lib/zirn/images/backup/board-0-20261218T011500.123456Z-slot-1.rbf
    - /var/lib/zirn/images/backup/board-0-20261218T011500.123456Z-slot-2.rbf
    - /var/lib/zirn/images/backup/board-0-20261218T011500.123456Z-slot-3.rbf
backup_force:
  description:
    - Whether writing the backup back needs I(force) (C(setzirn -F)), as a length is not the board
      type's standard size, or the task could not learn that size (the new images were given with
      I(force) and no slot was read to the standard size).
  returned: when a backup was made
  type: bool
  sample: false
backup_fetched:
  description:
    - With I(backup_fetch_dir), the folder on the controller that holds the backup's four files and
      its C(board.yml).
  returned: when a backup was fetched to the controller
  type: str
  sample: /srv/plant/inventory/backups/line3-pc07/board-0/20261218T011500.123456Z
backups_removed:
  description:
    - The files of the board's older backups that I(backup_keep) removed from I(backup_dir).
  returned: when a backup was made
  type: list
  elements: str
  sample: []
msg:
  description:
    - What happened, and why the board was updated. On failure, the tool's own failure lines (the
      last lines it wrote, never a LUNDRA update's whole progress output).
  returned: always
  type: str
  sample: "Verifying module 1... failed!\nupdateModule() failed with error -2"
'''

import os
import time

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.zirn.boards.plugins.module_utils.backup import (
    DEFAULT_KEEP, LENGTH_FROM_ERASED_END, LENGTH_FROM_STANDARD, BackupFailed, needs_force, prune,
    read_board, slots_from)
from ansible_collections.zirn.boards.plugins.module_utils.setzirn import (
    EXIT_DIFFERS, EXIT_DONE, EXIT_SLOT_FAILED, MAX_INDEX, SLOTS, ToolError, board_slots, check_version,
    differing_slots, failure_lines, failure_msg, last_update, module_label, run_json, run_tool,
    tool_path, unloaded_slots, wear_warnings)
from ansible_collections.zirn.boards.plugins.module_utils.verdicts import FILE_NAME
from ansible_collections.zirn.boards.plugins.module_utils.verdicts import (
    write_verdicts as write_board_verdicts)

BOARD_OPTIONS = dict(
    index=dict(type='int', required=True),
    images=dict(type='list', elements='path', required=True),
    force=dict(type='bool', default=False),
    sha256=dict(type='list', elements='str'),
    sources=dict(type='list', elements='str'),
)

# The option of the tool that records, beside each image's path, the name
# the caller knows it by; a tool without it refuses the command line.
SOURCE_OPTION = '--source'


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
    for name in board.get('tool_sources') or []:
        arguments += [SOURCE_OPTION, name]
    return arguments + (['-F'] if board['force'] else [])


def tool_knows_sources(module, tool):
    """Whether the tool records the images' names (--source): its help
    names the option. An older tool updates the same without them."""
    rc, stdout, stderr = run_tool(module, tool, ['--help'])
    return SOURCE_OPTION + ' ' in (stdout or '') + (stderr or '')


def image_name(board, slot, path):
    """An image as a person knows it: the name the inventory gave it,
    beside the copy on the host that the tool reads."""
    sources = board.get('sources') or []
    if slot < len(sources) and sources[slot] and sources[slot] != path:
        return '%s as %s' % (sources[slot], path)
    return path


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
              or is_unfinished(unfinished))
    return dict(slots=slots, differing=differing, unloaded=unloaded, unfinished=unfinished,
                needed=needed, verification=verification)


def is_unfinished(unfinished):
    """Whether the record names an update that did not finish: an update
    whose process still runs (in_progress) is under way, not unfinished."""
    return isinstance(unfinished, dict) and not unfinished.get('in_progress')


def update_started(unfinished):
    return 'the update started %s by %s (pid %s)' % (
        unfinished.get('started', 'at an unknown time'), unfinished.get('user', 'an unknown user'),
        unfinished.get('pid', '?'))


def unfinished_cause(unfinished):
    if unfinished.get('error') or not unfinished.get('started'):
        return 'an unfinished update is recorded, but its record could not be read (%s)' % (
            unfinished.get('error') or 'no start time')
    return update_started(unfinished) + ' did not finish'


def unfinished_reason(unfinished):
    return unfinished_cause(unfinished) + '; the FPGAs may still run the earlier modules'


def update_reason(index, found):
    reasons = []
    if found['differing']:
        reasons.append('slots %s differ from their images' % slot_list(found['differing']))
    if found['unloaded']:
        reasons.append('slots %s run no module' % slot_list(found['unloaded']))
    if is_unfinished(found['unfinished']):
        reasons.append(unfinished_reason(found['unfinished']))
    return 'board %d: %s' % (index, '; '.join(reasons) or 'the verification found a difference')


# The diff's lines name each slot's module and its memory; a slot that
# stays as it is reads the same before and after, so that only the slots
# that change show in the diff.
def compared_name(board, image):
    return image_name(board, image.get('slot', -1), image.get('path', '?'))


def memory_line(board, image):
    return 'memory holds image %s (sha256 %s)' % (
        compared_name(board, image), image.get('sha256', '?'))


def diff_before(board, found):
    compared = {slot['slot']: slot for slot in found['verification']['slots']}
    lines = []
    for slot in found['slots']:
        image = compared.get(slot['slot'], {})
        if image.get('identical'):
            state = memory_line(board, image)
        else:
            state = 'memory differs from image %s (%s bytes)' % (compared_name(board, image),
                                                                 image.get('differing_bytes', '?'))
        lines.append('slot %d: %s, %s' % (slot['slot'], module_label(slot), state))
    return '\n'.join(lines) + '\n'


def diff_after(board, found, slots_after):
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
              and not is_unfinished(found['unfinished'])):
            module = module_label(slot)
        else:
            module = 'the module of the image'
        lines.append('slot %d: %s, %s' % (number, module, memory_line(board, image)))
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
          'copies them first): %s' % (index, slot_list(missing_slots), ', '.join(
              image_name(board, slot, board['images'][slot]) for slot in missing_slots))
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
                slot, image_name(board, slot, path), 'not on the host yet' if slot in missing_slots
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
    if module._diff:
        result['diff'] = dict(before=diff_before(board, found),
                              after=diff_after(board, found, slots_after))
    # Converged on the board's word alone: the display after the update
    # shows every slot running a module and no update recorded as unfinished
    # (a reload the driver refused leaves the record standing).
    tool_lines = failure_lines(stdout, stderr)
    if slots_after is None:
        fail(after_update_failure(
            'board %d was updated, but reading it back failed (exit %d): %s'
            % (index, after_rc, message), tool_lines), **result)
    result['slots_after'] = slots_after
    unfinished_after = shown_board(document).get('unfinished_update')
    if isinstance(unfinished_after, dict):
        if unfinished_after.get('in_progress'):
            cause = 'another update of it is in progress: ' + update_started(unfinished_after)
        else:
            cause = 'an unfinished update is still recorded: the FPGAs may still run the ' \
                    'earlier modules'
        fail(after_update_failure('board %d was updated, but %s' % (index, cause), tool_lines),
             **result)
    still_unloaded = unloaded_slots(slots_after)
    if still_unloaded:
        fail(after_update_failure('board %d was updated, but slots %s run no module'
                                  % (index, slot_list(still_unloaded)), tool_lines), **result)
    result['converged'] = True
    result['msg'] = update_reason(index, found) + ': updated'
    return result


def standard_size(board, found):
    """The board type's image size, as far as the tool has shown it: the
    images it has just verified without -F have it. None when they were
    given with I(force)."""
    if board['force']:
        return None
    return found['verification']['slots'][0].get('bytes')


def warn_of_lengths(module, index, slots):
    """A backup whose lengths no recorded update gave is the memory at the
    length the tool assumed: right for an image of the usual size, not
    proven for any other."""
    for length_from, how in ((LENGTH_FROM_STANDARD, 'to the board type\'s standard size'),
                             (LENGTH_FROM_ERASED_END, 'up to where its memory reads erased')):
        assumed = slots_from(slots, length_from)
        if assumed:
            module.warn('board %d: no update of the board is recorded: the backup of slots %s '
                        'was read %s, a length assumed, not known'
                        % (index, slot_list(assumed), how))
    # An EPCS device that reads erased from its start holds no image: its
    # backup is an empty file, which nothing can be written back from.
    empty = [slot['slot'] for slot in slots
             if slot['length_from'] == LENGTH_FROM_ERASED_END and slot['bytes'] == 0]
    if empty:
        module.warn('board %d: the memory of slots %s reads erased: their backup holds no image'
                    % (index, slot_list(empty)))
    # The tool's recorded: false, where the memory does not hold the image
    # that the board's last recorded update wrote (another writer since).
    foreign = [slot['slot'] for slot in slots if slot.get('recorded') is False]
    if foreign:
        module.warn('board %d: slots %s do not hold the images its last recorded update wrote; '
                    'their backup has that update\'s lengths' % (index, slot_list(foreign)))


def back_up(module, tool, board, found, result, backup):
    """Reads the board's images into backup_dir before the update writes
    it. BoardFailed when the read fails: the board is then not written."""
    index = board['index']
    if is_unfinished(found['unfinished']):
        # The memory holds part of the update that did not finish: no set
        # of images that a board ran, nothing to go back to.
        module.warn('board %d: updated without a backup: %s, so its memory holds no images '
                    'that the board ran' % (index, unfinished_cause(found['unfinished'])))
        return
    try:
        slots, unreadable = read_board(module, tool, index, backup['backup_dir'])
    except BackupFailed as failed:
        fail('board %d: the backup failed, the board was not written: %s' % (index, failed.msg),
             **dict(result, rc=failed.rc))
    if slots is None:
        module.warn('board %d: updated without a backup: %s' % (index, unreadable))
        return
    warn_of_lengths(module, index, slots)
    for slot in slots:
        del slot['recorded']
    result['backup_images'] = slots
    result['backup_file'] = [slot['path'] for slot in slots]
    result['backup_force'] = needs_force(slots, standard_size(board, found))
    removed, errors = prune(backup['backup_dir'], index, backup['backup_keep'])
    result['backups_removed'] = removed
    for error in errors:
        module.warn('board %d: an older backup could not be removed: %s' % (index, error))


def after_update_failure(reason, tool_lines):
    """msg of an update that the display after it does not bear out: why,
    then the tool's own last lines."""
    return '\n'.join([reason] + list(tool_lines))


def check_board(board):
    if not 0 <= board['index'] <= MAX_INDEX:
        fail('index: 0 to %d, the N of /dev/korvel_N; %d given' % (MAX_INDEX, board['index']),
             rc=0, index=board['index'])
    if len(board['images']) != SLOTS:
        fail('images: exactly %d paths, slot 0 first; %d given' % (SLOTS, len(board['images'])),
             rc=0, index=board['index'])
    if board['sha256'] is not None and len(board['sha256']) != SLOTS:
        fail('sha256: exactly %d digests, slot 0 first, or none; %d given'
             % (SLOTS, len(board['sha256'])), rc=0, index=board['index'])
    if board.get('sources') is not None and len(board['sources']) != SLOTS:
        fail('sources: exactly %d names, slot 0 first, or none; %d given'
             % (SLOTS, len(board['sources'])), rc=0, index=board['index'])


def converge(module, tool, board, backup=None):
    """One board's task result; BoardFailed when the board failed. With
    backup (backup_dir, backup_keep), the board's images are read out
    before an update writes it."""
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
            result['diff'] = dict(before=diff_before(board, found),
                                  after=diff_after(board, found, None))
        return result
    if backup:
        back_up(module, tool, board, found, result, backup)
    return update(module, tool, board, found, result)


def headed(diff, index):
    return dict(diff, before_header='board %d' % index, after_header='board %d' % index)


def converge_all(module, tool, boards, backup=None):
    """The boards one after the other, up to the first that fails: a board
    that failed (an image refused, a slot that failed) would most likely
    fail, or do harm, on the next board as well."""
    results = []
    for board in boards:
        try:
            results.append(converge(module, tool, board, backup))
        except BoardFailed as failed:
            results.append(failed.result)
            break
    outcome = dict(changed=any(result['changed'] for result in results), results=results,
                   rc=EXIT_DONE)
    diffs = [headed(result['diff'], result['index']) for result in results if 'diff' in result]
    if diffs:
        outcome['diff'] = diffs
    last = results[-1] if results else {}
    write_verdicts(module, boards, results, outcome)
    if last.get('failed'):
        outcome['rc'] = last['rc']
        module.fail_json(msg=last['msg'], **outcome)
    outcome['msg'] = '\n'.join(result['msg'] for result in results) or 'no board listed'
    module.exit_json(**outcome)


def checked_time(module):
    given = module.params['verdicts_time']
    return time.time() if given is None else given


def write_verdicts(module, boards, results, outcome):
    """With I(verdicts), each board's verdict for the node exporter, after
    the boards and on their every path: a board the task did not reach
    (after one that failed) reads 0. The file's renewal is no change."""
    folder = module.params['verdicts']
    if folder is None:
        return
    try:
        outcome['verdicts'] = write_board_verdicts(folder, boards, results, checked_time(module))
    except (IOError, OSError) as error:
        outcome['verdicts'] = dict(written=False, path=os.path.join(folder, FILE_NAME),
                                   msg='cannot write %s: %s' % (os.path.join(folder, FILE_NAME),
                                                                error))
        module.warn("the boards' verdicts: " + outcome['verdicts']['msg'])
        return
    if not outcome['verdicts']['written']:
        module.warn(outcome['verdicts']['msg'])


def main():
    module = AnsibleModule(
        argument_spec=dict(
            index=dict(type='int'),
            images=dict(type='list', elements='path'),
            # No default: given with boards, it is refused.
            force=dict(type='bool'),
            sha256=dict(type='list', elements='str'),
            sources=dict(type='list', elements='str'),
            boards=dict(type='list', elements='dict', options=BOARD_OPTIONS),
            setzirn=dict(type='path'),
            verdicts=dict(type='path'),
            verdicts_time=dict(type='int'),
            backup=dict(type='bool', default=False),
            backup_dir=dict(type='path'),
            backup_keep=dict(type='int', default=DEFAULT_KEEP),
            # The controller's part, which the action takes away before the
            # module runs.
            backup_fetch_dir=dict(type='path'),
            backup_fetch_base=dict(type='path'),
        ),
        mutually_exclusive=[('boards', 'index'), ('boards', 'images'), ('boards', 'sha256'),
                            ('boards', 'sources')],
        required_one_of=[('boards', 'index')],
        required_together=[('index', 'images')],
        required_if=[('backup', True, ('backup_dir',))],
        supports_check_mode=True,
    )
    boards = module.params['boards']
    single = boards is None
    if not single and module.params['force'] is not None:
        # A force that would reach every board would also pass images of a
        # wrong size to the boards that do not need it.
        module.fail_json(msg='force: not with boards; give force to each board that needs it',
                         rc=0, changed=False)
    if single:
        boards = [dict((name, module.params[name]) for name in BOARD_OPTIONS)]
    if module.params['backup_keep'] < 1:
        module.fail_json(msg='backup_keep: at least 1 (the backup just made); %d given'
                         % module.params['backup_keep'], rc=0, changed=False)
    backup = None
    if module.params['backup']:
        backup = dict((name, module.params[name]) for name in ('backup_dir', 'backup_keep'))
    try:
        for board in boards:
            check_board(board)
    except BoardFailed as failed:
        module.fail_json(**failed.result)
    tool = tool_path(module, module.params['setzirn'])
    check_version(module, tool)
    if any(board.get('sources') for board in boards) and tool_knows_sources(module, tool):
        for board in boards:
            board['tool_sources'] = board.get('sources')
    if not single:
        converge_all(module, tool, boards, backup)
    try:
        result = converge(module, tool, boards[0], backup)
    except BoardFailed as failed:
        write_verdicts(module, boards, [failed.result], failed.result)
        module.fail_json(**failed.result)
    write_verdicts(module, boards, [result], result)
    module.exit_json(**result)


if __name__ == '__main__':
    main()
