"""Writes the reference page of the installed tandril package: every name
`tandril` exports, with the docstrings of the Python modules and of the
native core, and the signatures the core's type stubs (_tandril.pyi) give.
Any warning (a stub that does not match, a docstring pdoc cannot read)
fails it.

    python scripts/reference.py OUT_FOLDER
"""

from __future__ import annotations

import sys
import warnings
from pathlib import Path
from unittest import mock

import pdoc.doc
import pdoc.doc_pyi
import pdoc.render

import tandril
import tandril._tandril


def build() -> str:
    module = pdoc.doc.Module(tandril)
    # The shader author's guide, which `tandril preview --shader-help` prints,
    # follows the package's own description.
    guide = Path(tandril.__file__).with_name("shader_format.md").read_text(encoding="utf-8")
    module.__dict__["docstring"] = module.docstring + "\n\n" + guide
    # The core's classes report `tandril` as their module, so pdoc finds no
    # stubs for them by itself: patch the package's page from _tandril.pyi.
    stub_file = Path(tandril.__file__).with_name("_tandril.pyi")
    stub = pdoc.doc_pyi._import_stub_file("tandril._tandril", stub_file)
    pdoc.doc_pyi._prepare_module(module)
    stub_doc = pdoc.doc.Module(stub)
    with mock.patch.dict(sys.modules, {"tandril._tandril": stub}):
        for member in module.members.values():
            pdoc.doc_pyi._patch_doc(member, stub_doc)
    for name in undocumented(module):
        warnings.warn(f"{name} has no documentation")
    pdoc.render.configure(docformat="markdown", footer_text=f"tandril {tandril.__version__}")
    return pdoc.render.html_module(module, all_modules={"tandril": module})


def undocumented(module: pdoc.doc.Module) -> list[str]:
    """The public classes, functions, methods and properties of the page
    without a docstring of their own (an inherited one does not count, nor
    does the docstring of `int` or `str` that pdoc shows for a member)."""
    missing = []

    def visit(d: pdoc.doc.Doc, inherited: str = "") -> None:
        own = d.docstring.strip()
        if d.name.startswith("_") and d.name not in ("__init__",):
            return
        if isinstance(d, pdoc.doc.Class):
            if not own:
                missing.append(d.qualname)
            for m in d.own_members:
                visit(m)
        elif isinstance(d, pdoc.doc.Function):
            if d.name == "__init__":
                return  # the class says how it is made
            if not own:
                missing.append(d.qualname)
        elif isinstance(d, pdoc.doc.Variable) and isinstance(d.taken_from, tuple):
            pass  # enumeration members and constants need no words of their own

    for member in module.members.values():
        if member.name in getattr(tandril, "__all__", ()):
            visit(member)
    return missing


def main(argv: list[str]) -> int:
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        page = build()
    for w in caught:
        print(f"reference: warning: {w.message}", file=sys.stderr)
    out = Path(argv[1])
    out.mkdir(parents=True, exist_ok=True)
    (out / "tandril.html").write_text(page, encoding="utf-8")
    print(f"reference: wrote {out / 'tandril.html'}" + (f" with {len(caught)} warnings" if caught else ""))
    return 1 if caught else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
