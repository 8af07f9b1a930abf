"""``python -m arcsift [OPTIONS] FILE...``: ``arcsift-json`` in this interpreter, with the
program's options, output, messages and exit statuses (``python -m arcsift --help``)."""
import os
import sys

from . import _arcsift


def main(arguments=None):
    """Runs arcsift-json with `arguments` (``sys.argv[1:]`` by default) over this process's
    standard output and error, and answers its exit status."""
    if arguments is None:
        arguments = sys.argv[1:]
    for stream in (sys.stdout, sys.stderr):
        if stream is not None:
            stream.flush()
    return _arcsift.json_main([os.fsencode(argument) for argument in arguments])


if __name__ == "__main__":
    sys.exit(main())
