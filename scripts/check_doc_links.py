"""Checks the links between the pages of the built manual, without the network.

    python scripts/check_doc_links.py build/docs/html

Every href and src of every page that is no URL (http, https, mailto, data) must lead to a
file of the build, and a link with a #fragment to an element of that page with that id.
"""

from __future__ import annotations

import html.parser
import pathlib
import sys
import urllib.parse

EXTERNAL = ("http", "https", "mailto", "data", "javascript")


class _Page(html.parser.HTMLParser):
    def __init__(self) -> None:
        super().__init__()
        self.ids: set[str] = set()
        self.links: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        for name, value in attrs:
            if name in ("id", "name") and value:
                self.ids.add(value)
            if name in ("href", "src") and value is not None and tag != "base":
                self.links.append(value)


def _parse(path: pathlib.Path) -> _Page:
    page = _Page()
    page.feed(path.read_text(encoding="utf-8", errors="replace"))
    return page


def main(root: pathlib.Path) -> int:
    # The pages, not the theme's template fragments that it copies into _static/.
    pages = {path.resolve(): _parse(path) for path in root.rglob("*.html")
             if "_static" not in path.relative_to(root).parts}
    broken = []
    for path, page in pages.items():
        for link in page.links:
            parts = urllib.parse.urlsplit(link)
            if parts.scheme in EXTERNAL or parts.netloc:
                continue
            target = (path.parent / urllib.parse.unquote(parts.path)).resolve() \
                if parts.path else path
            if target.is_dir():
                target = target / "index.html"
            if not target.exists():
                broken.append(f"{path.relative_to(root.resolve())}: {link} (no such file)")
                continue
            if parts.fragment and target.suffix == ".html":
                ids = pages[target].ids if target in pages else _parse(target).ids
                if urllib.parse.unquote(parts.fragment) not in ids:
                    broken.append(f"{path.relative_to(root.resolve())}: {link} (no such anchor)")
    for line in sorted(set(broken)):
        print(f"broken link: {line}", file=sys.stderr)
    print(f"links: {sum(len(p.links) for p in pages.values())} in {len(pages)} pages, "
          f"{len(set(broken))} broken")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build/docs/html")))
