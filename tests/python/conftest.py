"""The black-box tests' service fixture (tests/e2e) and the package from the
source tree, whether or not ctest set PYTHONPATH."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))

from norvale_service import norvale  # noqa: E402,F401
