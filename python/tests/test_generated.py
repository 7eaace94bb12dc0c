"""The generated modules against the API reference (docs/reference.md, made from the same tables)."""
from __future__ import annotations

import ast
import inspect
import os
import pydoc
import re
from pathlib import Path

import prtraxium
from prtraxium import answers, events

REFERENCE = (Path(__file__).resolve().parents[2] / "docs" / "reference.md").read_text()
PACKAGE = Path(prtraxium.__file__).parent


def squeeze(text: str) -> str:
    return " ".join(text.split())


def reference_sections(level: str) -> dict[str, str]:
    """Every section of the reference under a heading of that level: its first paragraph."""
    found = re.findall(rf"^{level} (\w+)(?: \(DISPID \d+\))?\n\n(.+?)\n\n", REFERENCE,
                       re.M | re.S)
    return {name: squeeze(text) for name, text in found}


def test_every_method_is_a_coroutine_with_the_references_text():
    methods = {name: text for name, text in reference_sections("###").items()
               if name not in events.BY_NAME}
    assert "GetTALog" in methods
    for name, text in methods.items():
        method = getattr(prtraxium.Terminal, name)
        assert inspect.iscoroutinefunction(method), name
        assert text in squeeze(method.__doc__), name
    assert text in squeeze(pydoc.render_doc(prtraxium.Terminal.UserDelAll))
    # help() on the log read shows what the entry's fields mean.
    page = squeeze(pydoc.render_doc(prtraxium.Terminal.GetTALog))
    assert methods["GetTALog"] in page and "time: the entry's time on the terminal's clock" in page


def test_every_event_has_its_class_with_the_references_text():
    described = {name: text for name, text in reference_sections("###").items()
                 if name in events.BY_NAME}
    assert described.keys() == events.BY_NAME.keys()
    for name, text in described.items():
        assert text in squeeze(events.BY_NAME[name].__doc__), name


def test_the_stubs_declare_what_the_modules_define():
    for module in (prtraxium._methods, answers, events):
        stub = ast.parse((PACKAGE / (module.__name__.rsplit(".", 1)[1] + ".pyi")).read_text())
        classes = {node.name: node for node in stub.body if isinstance(node, ast.ClassDef)}
        for name, node in classes.items():
            runtime = getattr(module, name)
            for item in node.body:
                if isinstance(item, ast.AsyncFunctionDef):
                    params = [a.arg for a in item.args.args]
                    assert params == list(inspect.signature(getattr(runtime, item.name)).parameters)
                elif isinstance(item, ast.AnnAssign):
                    assert item.target.id in runtime.__annotations__ or hasattr(runtime, item.target.id)
        defined = {n for n, v in vars(module).items()
                   if inspect.isclass(v) and v.__module__ == module.__name__ and v.__name__ == n}
        assert defined <= classes.keys()
    stub = ast.parse((PACKAGE / "_methods.pyi").read_text())
    declared = {f.name for f in ast.walk(stub) if isinstance(f, ast.AsyncFunctionDef)}
    assert declared == set(prtraxium._methods.NAMES)


def test_a_sanitized_build_runs_under_its_runtime():
    """In the ASan build the instrumented extension must really run under the sanitizers."""
    if not os.environ.get("TRAX_PY_SANITIZED"):
        return
    maps = Path("/proc/self/maps").read_text()
    assert "libasan" in maps and "libubsan" in maps
