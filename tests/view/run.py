"""Runs pytest with the arguments given; a run that collects no tests (pytest's status 5)
fails, so that a suite that vanished cannot pass."""
import sys

import pytest

status = int(pytest.main(["-q", "-p", "no:cacheprovider", *sys.argv[1:]]))
sys.exit(1 if status == pytest.ExitCode.NO_TESTS_COLLECTED else status)
