#!/usr/bin/python3
# Copyright (C) 2026 The setzirn developers
# SPDX-License-Identifier: GPL-3.0-or-later
"""Prime ansible-test's sanity environments with the system's Python tools.

ansible-test runs each sanity test in a virtual environment of its own,
~/.ansible/test/venv/sanity.NAME/VERSION/HASH, which it fills with tools
pinned on the Python package index the first time. This machine reaches
Debian's archive and no package index: the tools come from Debian
(pylint, pycodestyle, yamllint, voluptuous, PyYAML, Jinja2). Each
environment is made here, at the path ansible-test computes for it (its own
functions give the hash of its requirements), with the system's site
packages, and marked as complete, so that ansible-test uses it as it is.

The environment in which the import test loads the modules is not made
here: it has no requirements, ansible-test makes it itself, bare, so that a
module importing anything beyond the standard library and ansible fails the
test as it would on a managed host.

    sanity_venvs.py COLLECTION_ROOT

runs in the collection's root (ansible_collections/NS/NAME, as ansible-test
needs) and writes under $HOME: give the test a HOME of its own.
"""

import json
import os
import pathlib
import subprocess
import sys

# Every sanity test that installs requirements, and the import test's
# helpers: `import` runs the YAML reader beside the test, `import.plugin`
# loads the controller's plugins, which need what the controller itself
# needs (Jinja2, PyYAML).
PRIMED = [
    ("ansible-doc", False),
    ("import", False),
    ("import.plugin", True),
    ("integration-aliases", False),
    ("pep8", False),
    ("pylint", False),
    ("runtime-metadata", False),
    ("validate-modules", False),
    ("yamllint", False),
]


def venv_path(name, minimize):
    """The path ansible-test gives the environment of the sanity test NAME."""
    # pylint: disable=import-outside-toplevel
    from ansible_test._internal.commands.sanity import hash_pip_commands
    from ansible_test._internal.host_configs import NativePythonConfig
    from ansible_test._internal.python_requirements import collect_requirements

    version = f"{sys.version_info.major}.{sys.version_info.minor}"
    python = NativePythonConfig(version=version, path=sys.executable)
    commands = collect_requirements(python=python, controller=True, virtualenv=False, command=None,
                                    ansible=False, cryptography=False, coverage=False,
                                    minimize=minimize, sanity=name)
    label = f"sanity.{name}" if commands else "sanity"
    venvs = pathlib.Path.home() / ".ansible/test/venv"
    return venvs / label / version / hash_pip_commands(commands)


def prime(path):
    """One environment with the system's site packages, marked complete."""
    if (path / "marker.txt").exists():
        return
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", "--without-pip",
                    str(path)], check=True)
    # ansible-test reads from these whether the environment's PyYAML has
    # libyaml; Debian's has.
    (path / "meta.install.json").write_text("[]\n", encoding="utf-8")
    (path / "meta.yaml.json").write_text(json.dumps(yaml_has_libyaml()) + "\n", encoding="utf-8")
    (path / "marker.txt").touch()


def yaml_has_libyaml():
    """Whether the system's PyYAML has libyaml's loader."""
    try:
        import yaml  # pylint: disable=import-outside-toplevel
    except ImportError:
        return None
    return hasattr(yaml, "CSafeLoader")


def main():
    """Every environment of PRIMED, for the collection of the command line."""
    if len(sys.argv) != 2:
        sys.exit("usage: sanity_venvs.py COLLECTION_ROOT")
    os.chdir(sys.argv[1])
    for name, minimize in PRIMED:
        prime(venv_path(name, minimize))


if __name__ == "__main__":
    main()
