import pytest

from tandril import FolderFlagOp, FolderFlagOpKind, _folder_flag_catalog


@pytest.mark.parametrize("op,kind,flags,text", [
    (FolderFlagOp.set(0x1), "set", 1, "FolderFlagOp.set(0x00000001)"),
    (FolderFlagOp.exactly(0x41), "exactly", 0x41, "FolderFlagOp.exactly(0x00000041)"),
    (FolderFlagOp.set(0xFFFFFFFF), "set", 0xFFFFFFFF, "FolderFlagOp.set(0xffffffff)"),
    (FolderFlagOp.exactly(flags=0), "exactly", 0, "FolderFlagOp.exactly(0x00000000)"),
    (FolderFlagOp.set(True), "set", 1, "FolderFlagOp.set(0x00000001)"),
])
def test_operations(op, kind, flags, text):
    assert op.kind == kind and op.kind is FolderFlagOpKind(kind)
    assert op.flags == flags
    assert repr(op) == text


@pytest.mark.parametrize("value,exc", [(1 << 32, OverflowError), (-1, OverflowError), ("1", TypeError),
                                       (1.0, TypeError), (None, TypeError)])
def test_flag_word_conversion(value, exc):
    for make in (FolderFlagOp.set, FolderFlagOp.exactly):
        with pytest.raises(exc) as e:
            make(value)
        assert e.value.__notes__ == ["while processing 'flags'"]


def test_catalog():
    catalog = _folder_flag_catalog()
    assert catalog is not _folder_flag_catalog()
    assert len(catalog) == 33
    assert catalog[0] == (0, "FWF_NONE", "None", "No special view options")
    assert catalog[4] == (8, "FWF_OWNERDATA", "Owner Data", "Not supported")
    assert catalog[19] == (0x40000, "FWF_CHECKSELECT", "Checkbox Select #0", "Rudiment. Check for fun")
    assert catalog[32] == (0x80000000, "FWF_ALLOWRTLREADING", "Allow Right-to-Left Reading",
                           "Use right-to-left reading layout on right-to-left systems")
    assert [row[0] for row in catalog[1:]] == [1 << k for k in range(32)]
    assert len({row[1] for row in catalog}) == 33
    assert all(isinstance(field, str) for row in catalog for field in row[1:])
