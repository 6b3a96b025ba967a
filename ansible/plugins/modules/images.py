#!/usr/bin/python
# -*- coding: utf-8 -*-
# Copyright: (c) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

from __future__ import absolute_import, division, print_function

__metaclass__ = type

# The work is done on the controller, by the action plugin of the same name
# (plugins/action/images.py); this file holds its documentation.

DOCUMENTATION = r'''
---
module: images
short_description: Put the images of a host's ZIRN boards on it, each under its SHA-256
version_added: "1.1.0"
description:
  - Checks the host's board list (each board an index from 0 to 15, listed once, with four
    images), digests each image on the controller, and copies to the managed host only the images
    it lacks, each as I(dest)C(/SHA256.rbf). Returns the board list for M(zirn.boards.board) as
    data (C(boards)), each board's images named by the digest-named copies on the host and pinned
    by the digests the controller computed, with the names the inventory gave them (C(sources)).
  - An image already on the host is recognised by its name and the SHA-1 of its bytes (one run of
    M(ansible.builtin.find) for all of the host's images); a missing or damaged copy is copied
    again. A new image never takes the name of an old one, so the files a board was last written
    from stay on the host, unchanged.
  - An action plugin runs once per host, in a worker process of its own. The digests are computed
    once per play all the same; each image's digests are kept in a cache on disk, in the
    controller's temporary folder of the run (C(ANSIBLE_LOCAL_TEMP)), which every worker of the
    run shares and which goes when the run ends. An entry is taken only for a file of the same
    device, inode, size and modification time; a lock makes the workers that want one image wait
    for the first to digest it.
  - The controller's part runs on the controller whatever the task's C(delegate_to) or
    C(environment) say; no environment of the tool reaches it.
  - The role C(zirn.boards.plant) runs it before its boards.
author:
  - setzirn maintainers (@zirn)
options:
  boards:
    description:
      - The host's boards, as the role's C(zirn_boards) lists them, each with C(index) (an integer
        from 0 to 15), C(images) (four paths on the controller, slot 0 first) and optionally
        C(force).
    type: list
    elements: dict
    required: true
  base:
    description:
      - The folder on the controller that relative image paths are taken from, an absolute path.
        A relative path with any other I(base) fails, naming C(zirn_image_base); no other folder
        is tried.
    type: str
  dest:
    description: The folder on the managed host where the images are kept.
    type: path
    default: /var/lib/zirn/images
  metrics_timer:
    description:
      - Enable and start C(zirn-metrics.timer) on the host first (M(ansible.builtin.systemd)), which
        the setzirn package ships disabled; it writes the boards' metrics for the node exporter
        every 15 minutes. First, so that a board list or an image that fails does not keep the host
        out of the monitoring.
      - False leaves the timer as it is. It costs no run on the host when false, which is why it
        lives here rather than in a task of its own that every run would pay for.
    type: bool
    default: false
attributes:
  action:
    description: Indicates this has a corresponding action plugin so some parts of the options can be executed on the controller.
    support: full
  check_mode:
    description: Can run in check mode and return changed status prediction without modifying target.
    support: full
    details:
      - Digests the images and finds those the host lacks, but copies nothing; C(changed) says
        whether a copy would run.
  diff_mode:
    description: Will return details on what has changed (or possibly needs changing in check mode), when in diff mode.
    support: none
seealso:
  - module: zirn.boards.board
'''

EXAMPLES = r'''
- name: The images of the host's boards on it
  zirn.boards.images:
    boards:
      - index: 0
        images: [images/SC11.rbf, images/TL13.rbf, images/SI12.rbf, images/PW11.rbf]
    base: "{{ inventory_dir }}"
    dest: /var/lib/zirn/images
  register: zirn_images

- name: Bring each board to its images
  zirn.boards.board:
    boards: "{{ zirn_images.boards }}"
'''

RETURN = r'''
boards:
  description:
    - The boards in the order given, in the form of M(zirn.boards.board)'s I(boards).
  returned: success
  type: list
  elements: dict
  contains:
    index:
      description: The board's index.
      type: int
    images:
      description: The four digest-named copies on the host, slot 0 first.
      type: list
      elements: str
    sha256:
      description: The SHA-256 of each image, as the controller computed it.
      type: list
      elements: str
    force:
      description: Whether the board takes images of a size its type does not expect.
      type: bool
    sources:
      description: The four images as the inventory names them, slot 0 first.
      type: list
      elements: str
  sample:
    - index: 0
      images: [/var/lib/zirn/images/9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08.rbf]
      sha256: [9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08]
      force: false
      sources: [images/SC11.rbf]
images:
  description: Each image the boards name, by the name the inventory gave it.
  returned: success
  type: dict
  contains:
    source:
      description: The file read on the controller.
      type: str
    sha256:
      description: The SHA-256 of its bytes.
      type: str
    path:
      description: Its copy on the host.
      type: str
  sample:
    images/SC11.rbf:
      source: /srv/plant/inventory/images/SC11.rbf
      sha256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08
      path: /var/lib/zirn/images/9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08.rbf
timer:
  description: The result of M(ansible.builtin.systemd) for C(zirn-metrics.timer).
  returned: with I(metrics_timer)
  type: dict
  sample: {changed: true, name: zirn-metrics.timer, enabled: true, state: started}
copied:
  description: The images copied to the host (in check mode, that would be), as the inventory names them.
  returned: success
  type: list
  elements: str
  sample: [images/SC11.rbf]
msg:
  description: What was copied, or why the task failed.
  returned: always
  type: str
  sample: "images/SC11.rbf: copied to /var/lib/zirn/images/9f86d0....rbf"
'''
