# -*- coding: utf-8 -*-

# Copyright (C) 2026 The setzirn developers
# GNU General Public License v3.0+ (see COPYING or https://www.gnu.org/licenses/gpl-3.0.txt)
# SPDX-License-Identifier: GPL-3.0-or-later

"""Lets pytest import the collection as Ansible does, as
ansible_collections.zirn.boards, straight from the source tree: a
temporary ansible_collections/zirn/boards that links to it goes in front of
the import path. Under ansible-test the collection is already there."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import atexit
import os
import shutil
import sys
import tempfile

COLLECTION = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

try:
    import ansible_collections.zirn.boards  # noqa: F401 pylint: disable=unused-import
except ImportError:
    ROOT = tempfile.mkdtemp(prefix='zirn-collections-')
    atexit.register(shutil.rmtree, ROOT, True)
    os.makedirs(os.path.join(ROOT, 'ansible_collections', 'zirn'))
    os.symlink(COLLECTION, os.path.join(ROOT, 'ansible_collections', 'zirn', 'boards'))
    sys.path.insert(0, ROOT)
