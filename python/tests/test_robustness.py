"""No input crashes the interpreter: the fuzzers' regression inputs and a few thousand
mutations of the examples and the corpus (seeded byte flips, insertions and truncations)
go through load, to_json and tree in a child interpreter, which must end with a value or
one of the module's exceptions, never a signal."""
import os
import random
import subprocess
import sys

from conftest import ROOT, corpus_files

MUTATIONS = 5000
CHILD = r"""
import sys
import arcsift
paths = sys.stdin.read().split("\0")
for path in filter(None, paths):
    for call in (arcsift.load, arcsift.to_json, arcsift.tree):
        try:
            call(path)
        except (arcsift.ArchiveError, OSError, MemoryError):
            pass
print("done", len(paths) - 1)
"""


def seeds():
    found = [os.path.join(ROOT, "examples", name) for name in sorted(os.listdir(
        os.path.join(ROOT, "examples"))) if "plist" in name]
    found += [path for _, _, path in corpus_files() if os.path.getsize(path) < 256 * 1024]
    return found


def mutate(data, generator):
    data = bytearray(data)
    for _ in range(generator.randint(1, 8)):
        choice = generator.random()
        if not data:
            break
        position = generator.randrange(len(data))
        if choice < 0.6:
            data[position] = generator.randrange(256)
        elif choice < 0.8:
            data[position:position] = bytes([generator.choice((0, 0xFF, 0x7F, 0x80, 0x3C))])
        else:
            del data[position:]
    return bytes(data)


def run_child(paths):
    run = subprocess.run([sys.executable, "-c", CHILD], input="\0".join(paths) + "\0",
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["done", str(len(paths))]


def test_regression_inputs_end_without_a_signal():
    folder = os.path.join(ROOT, "fuzz", "regressions")
    paths = [os.path.join(folder, fuzzer, name) for fuzzer in sorted(os.listdir(folder))
             for name in sorted(os.listdir(os.path.join(folder, fuzzer)))]
    assert paths
    run_child(paths)


def test_mutated_inputs_end_without_a_signal(tmp_path):
    generator = random.Random(20261221)
    sources = []
    for path in seeds():
        with open(path, "rb") as file:
            sources.append(file.read())
    paths = []
    for index in range(MUTATIONS):
        path = tmp_path / ("mutant-%04d" % index)
        path.write_bytes(mutate(generator.choice(sources), generator))
        paths.append(str(path))
    # In four children, so that a crash names a smaller batch.
    for start in range(0, len(paths), MUTATIONS // 4):
        run_child(paths[start:start + MUTATIONS // 4])
