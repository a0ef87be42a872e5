"""The README's commands and examples do what it says, and its links lead into the manual."""

import re
import shlex
import subprocess
import sys

import numpy as np
import pytest

from conftest import ROOT, zel_command

README = ROOT / "README.md"


def _blocks(text, language):
    return re.findall(rf"```{language}\n(.*?)```", text, re.DOTALL)


def test_the_first_command_shows_the_sample_and_says_where_the_picture_went(tmp_path):
    if not (ROOT / ".venv" / "bin" / "zel").exists():
        pytest.skip("examples/show_sample.sh runs the zel of .venv, which is not installed")
    pytest.importorskip("matplotlib")
    picture = tmp_path / "sample.png"
    run = subprocess.run(["bash", str(ROOT / "examples" / "show_sample.sh"), str(picture)],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("file      examples/sample.zel\nmembers   513\n")
    assert f"The picture is at {picture}" in run.stdout
    assert picture.read_bytes().startswith(b"\x89PNG")


def test_the_two_commands_are_those_the_readme_shows_and_ci_runs():
    commands = [block.strip() for block in _blocks(README.read_text(), "sh")]
    assert "bash scripts/setup.sh && bash examples/show_sample.sh" in commands
    test_command = "bash scripts/setup.sh && .venv/bin/python -m pytest -q"
    assert test_command in commands
    assert test_command in (ROOT / ".ci" / "run").read_text()


def test_the_python_example_runs():
    pytest.importorskip("xarray")
    example = re.search(r"## In Python\n\n```python\n(.*?)```", README.read_text(), re.S).group(1)
    assert len(example.strip().splitlines()) <= 10
    # Run where the README runs it, the repository's root: the installed package is imported
    # there as anywhere else.
    run = subprocess.run([sys.executable, "-c", example], capture_output=True, text=True,
                         cwd=ROOT, timeout=60)
    assert run.returncode == 0, run.stderr
    # quiet() kept the module's lines out: only the example's own prints remain.
    assert run.stdout == ("['gauge', 'height', 'phase', 'temperature'] ['force', 'millivolt']\n"
                          "True ('segment', 'row', 'column', 'sample')\n")


def test_the_zel_example_writes_what_it_names(tmp_path, capfd):
    pytest.importorskip("matplotlib")
    import zel_data_reader

    block = re.search(r"## On the command line\n\n```sh\n(.*?)```", README.read_text(),
                      re.S).group(1)
    lines = block.strip().splitlines()
    assert len(lines) == 3 and all(line.startswith("zel ") for line in lines)
    # The manual's first look shows the same lines, so this test runs them too.
    assert f"```sh\n{block}```" in (ROOT / "docs" / "getting-started.md").read_text()
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    outputs = []
    for line in lines:
        run = subprocess.run(zel_command() + shlex.split(line)[1:], capture_output=True,
                             text=True, cwd=tmp_path, timeout=120)
        assert run.returncode == 0, (line, run.stderr)
        outputs.append(run.stdout)
    assert "gauge" in outputs[0] and "members   513" in outputs[0]
    assert (tmp_path / "gauge.png").read_bytes().startswith(b"\x89PNG")
    data = zel_data_reader.ZelDataFIle(str(ROOT / "examples" / "sample.zel"))
    expected = data.get_channel_data("gauge", 0, "force")
    capfd.readouterr()
    assert np.array_equal(np.load(tmp_path / "gauge.npy"), expected, equal_nan=True)


def test_the_readmes_links_lead_to_the_manuals_pages():
    links = re.findall(r"\]\(([^)#]+)\)", README.read_text())
    pages = [link for link in links if link.startswith("docs/")]
    assert "docs/format.md" in pages and "docs/limits-and-errors.md" in pages
    for link in links:
        assert (ROOT / link).exists(), link
    # Every page of the manual is linked from the README or its landing page.
    index = (ROOT / "docs" / "index.md").read_text()
    for page in (ROOT / "docs").glob("*.md"):
        assert f"docs/{page.name}" in pages or page.stem in index, page.name


def test_the_readers_example_in_the_manual_runs_and_lists_the_base_unit():
    blocks = _blocks((ROOT / "docs" / "reading.md").read_text(), "python")
    example = next(block for block in blocks if "zel_data_tools.open(" in block)
    run = subprocess.run([sys.executable, "-c", example + "print(rows.shape)\n"],
                         capture_output=True, text=True, cwd=ROOT, timeout=60, check=False)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "('force', 'millivolt', 'volt') 8\n(2, 2, 8, 100)\n"


def test_the_format_pages_worked_example_is_what_the_module_reads(capfd):
    import zel_data_reader

    text = (ROOT / "docs" / "format.md").read_text()
    data = zel_data_reader.ZelDataFIle(str(ROOT / "examples" / "sample.zel"))
    capfd.readouterr()
    firsts = [data.get_channel_data(channel, 0, unit)[0, 0, 0] for channel, unit in (
        ("gauge", "volt"), ("gauge", "millivolt"), ("gauge", "force"),
        ("temperature", "celsius"))]
    for value in firsts:
        assert repr(float(value)) in text, value
    lines = capfd.readouterr().out.splitlines()
    # The diagnostic lines the page explains are the ones the module wrote.
    assert lines[1:3] == ["-1.25,1000.4", "2.26092529296875"]
    assert "`-1.25,1000.4`" in text and "`2.26092529296875`" in text
    assert "(docs/format.md)" in README.read_text()
