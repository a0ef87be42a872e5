"""Sphinx configuration of the zel-data-reader manual (built by scripts/build_docs.sh)."""

from __future__ import annotations

import ast
import importlib.util
import os
import pathlib
from typing import Any

DOCS = pathlib.Path(__file__).resolve().parent
ROOT = DOCS.parent
# The pages document the installed package (scripts/setup.sh installs it into .venv), as the
# tests test it: the sources in python/ lack the compiled reader.
os.environ.setdefault("MPLBACKEND", "Agg")

# The extension module itself, imported before autodoc looks for it: a newer autodoc would
# otherwise execute its type stub in its place, which is for type checkers, not for running.
import zel_data_reader  # noqa: E402,F401

project = "zel-data-reader"
author = "the zel-data-reader developers"
copyright = "the zel-data-reader developers"
release = version = "0.1.0"

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.doctest",
    "numpydoc",
    "sphinxarg.ext",
    "sphinx_gallery.gen_gallery",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
root_doc = "index"
exclude_patterns = ["_build", "gallery/GALLERY_HEADER.rst", "**/sg_execution_times.rst"]
myst_enable_extensions = ["colon_fence", "deflist"]
myst_heading_anchors = 3

# Every reference must resolve; no inventory is fetched from the network.
nitpicky = True
nitpick_ignore_regex = [
    # Types of other libraries named in signatures: without intersphinx they have no target.
    ("py:class", r"(numpy|xarray|dask|os|pathlib|typing|collections|types|fsspec|argparse)\..*"),
    ("py:class", r"(optional|default|array-like|file-like|callable|iterator)"),
    # OSError's own attributes, which ZelFileError's docstring describes: Python documents
    # them, and no inventory of Python's is fetched.
    ("py:obj", r"(filename|errno)"),
]
suppress_warnings: list[str] = []

autosummary_generate = True
templates_path = ["_templates"]
autodoc_default_options = {"members": True, "member-order": "bysource"}
autodoc_typehints = "none"  # the numpydoc sections give each parameter's type
numpydoc_show_class_members = False
numpydoc_validation_checks: set[str] = set()

html_theme = "pydata_sphinx_theme"
html_title = "zel-data-reader"
html_static_path: list[str] = []
html_theme_options = {
    "navigation_with_keys": False,
    "header_links_before_dropdown": 3,
    "show_toc_level": 2,
    "secondary_sidebar_items": ["page-toc"],
    "footer_start": ["copyright"],
    "footer_end": [],
}
# The pages of the guide stand alone: no section navigation beside them. The API pages and
# the gallery keep theirs.
html_sidebars = {page: [] for page in (
    "index", "getting-started", "reading", "remote", "xarray-dask", "cli", "viewer", "zarr",
    "format", "performance", "limits-and-errors", "building", "contributing")}

sphinx_gallery_conf = {
    "examples_dirs": str(DOCS / "gallery"),
    "gallery_dirs": str(DOCS / "auto_examples"),
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "image_scrapers": ("matplotlib",),
    "abort_on_example_error": True,
    "show_memory": False,
}

# The doctests run from the repository's root, where the pages say they run.
doctest_global_setup = f"""
import os
os.chdir({str(ROOT)!r})
"""


def _stub_signatures() -> dict[str, str]:
    """Signatures of the module's methods, from its type stub (generated from the records
    compiled into the module): the extension's own functions carry none."""
    spec = importlib.util.find_spec("zel_data_reader")
    candidates = [ROOT / "build" / "zel_data_reader.pyi"]
    if spec is not None and spec.origin:
        where = pathlib.Path(spec.origin).parent
        candidates[:0] = [where / "zel_data_reader-stubs" / "__init__.pyi",
                          where / "zel_data_reader.pyi"]
    stub = next((path for path in candidates if path.exists()), None)
    if stub is None:
        return {}
    found = {}
    for node in ast.walk(ast.parse(stub.read_text())):
        if isinstance(node, ast.FunctionDef) and not any(
                isinstance(d, ast.Name) and d.id == "property" for d in node.decorator_list):
            args = [a.arg for a in node.args.args[1:]]
            found[node.name] = "(" + ", ".join(args) + ")"
    return found


_SIGNATURES = _stub_signatures()


def _module_signature(app: Any, what: str, name: str, obj: Any, options: Any,
                      signature: str | None, return_annotation: str | None) -> Any:
    if name.startswith("zel_data_reader.ZelDataFIle"):
        short = "__new__" if what == "class" else name.rsplit(".", 1)[-1]
        if short in _SIGNATURES:
            return _SIGNATURES[short], None
    return None


def setup(app: Any) -> None:
    app.connect("autodoc-process-signature", _module_signature)
