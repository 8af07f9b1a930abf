"""The shared corpus through the module: load, to_json and tree give what the programs
give for each file."""
import os

import pytest

import arcsift
from conftest import FIXTURES, corpus_files, run_program

FILES = corpus_files()
if not FILES:
    pytest.skip("no shared corpus beside the project", allow_module_level=True)


def expected(folder, name, suffix):
    path = os.path.join(FIXTURES, "expected", "%s--%s.%s" % (folder, name, suffix))
    if not os.path.exists(path):
        return None
    with open(path, "rb") as file:
        return file.read()


@pytest.mark.parametrize("folder,name,path", FILES, ids=["%s/%s" % f[:2] for f in FILES])
def test_to_json_is_the_program_output(folder, name, path):
    status, output, errors = run_program("ARCSIFT_JSON", path)
    if status == 0:
        assert arcsift.to_json(path).encode() == output
        assert arcsift.to_json(path, indent=2).encode() == run_program(
            "ARCSIFT_JSON", "--indent", "2", path)[1]
        arcsift.load(path)
    else:
        for call in (arcsift.to_json, arcsift.load):
            with pytest.raises(arcsift.ArchiveError) as raised:
                call(path)
            assert raised.value.status == status
            assert "arcsift-json: " + raised.value.message + "\n" == errors


@pytest.mark.parametrize("folder,name,path", FILES, ids=["%s/%s" % f[:2] for f in FILES])
def test_tree_is_the_expected_output(folder, name, path):
    status = expected(folder, name, "status")
    if status is None or int(status) != 0:
        pytest.skip("no expected tree for this file")
    tree = arcsift.tree(path)
    assert tree.encode("utf-8", "surrogatepass") == expected(folder, name, "out")


@pytest.mark.parametrize("folder,name,path", FILES, ids=["%s/%s" % f[:2] for f in FILES])
def test_a_tree_that_fails_fails_as_the_program(folder, name, path):
    status, output, errors = run_program("ARCSIFT_TREE", path)
    if status == 0:
        assert arcsift.tree(path).encode("utf-8", "surrogatepass") == output
        return
    with pytest.raises(arcsift.ArchiveError) as raised:
        arcsift.tree(path)
    assert (raised.value.status, "arcsift: " + raised.value.message + "\n") == (status, errors)
