#!/usr/bin/python3
"""Receives norvale's stream and prints one line per message: the receiver
command line of the norvale Python package (norvale.receiver), run from the
source tree. Installed, the same program is norvale-receiver.

    /usr/bin/python3 tools/receiver.py --port 22004 [--save DIR] [--hdf5 DIR]
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "python"))

from norvale.receiver import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
