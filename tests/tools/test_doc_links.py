"""scripts/check_doc_links.py finds links between built pages that lead nowhere."""

import subprocess
import sys

from conftest import ROOT

CHECK = ROOT / "scripts" / "check_doc_links.py"


def _check(root):
    return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True,
                          text=True, timeout=60)


def test_links_to_pages_and_anchors_that_exist_pass(tmp_path):
    (tmp_path / "api").mkdir()
    (tmp_path / "index.html").write_text(
        '<a href="api/page.html#read">read</a> <a href="#top">top</a> <p id="top"></p>'
        '<img src="picture.png"> <a href="http://127.0.0.1:9/x">out</a>'
        '<a href="api/">folder</a>')
    (tmp_path / "picture.png").write_bytes(b"\x89PNG")
    (tmp_path / "api" / "index.html").write_text('<a href="../index.html">up</a>')
    (tmp_path / "api" / "page.html").write_text('<dt id="read"></dt>')
    run = _check(tmp_path)
    assert run.returncode == 0, run.stderr
    assert "0 broken" in run.stdout


def test_a_missing_page_a_missing_anchor_and_a_missing_picture_are_each_named(tmp_path):
    (tmp_path / "index.html").write_text(
        '<a href="gone.html">gone</a> <a href="other.html#nowhere">anchor</a>'
        '<img src="_images/lost.png"> <a href="#here">here</a> <p id="here"></p>')
    (tmp_path / "other.html").write_text('<p id="somewhere"></p>')
    run = _check(tmp_path)
    assert run.returncode == 1
    broken = sorted(line for line in run.stderr.splitlines() if line.startswith("broken link"))
    assert broken == ["broken link: index.html: _images/lost.png (no such file)",
                      "broken link: index.html: gone.html (no such file)",
                      "broken link: index.html: other.html#nowhere (no such anchor)"]
