# The fuzzer over every function registered in _morvane.__all__: each is called with its
# example from fuzz_examples.py mutated one argument at a time, in a child process, and
# must return or raise an ordinary exception (the panic exception only where listed).
# MORVANE_FUZZ_EXAMPLES (random cases per function) and MORVANE_FUZZ_SEED make a long run.
import os

import pytest

import _morvane
import fuzz_engine
import fuzz_examples

FUNCTIONS = fuzz_engine.registered_functions(_morvane)
N_RANDOM = int(os.environ.get("MORVANE_FUZZ_EXAMPLES", fuzz_engine.DEFAULT_RANDOM_CASES))
SEED = int(os.environ.get("MORVANE_FUZZ_SEED", fuzz_engine.DEFAULT_SEED))


def test_every_registered_function_has_a_valid_example():
    missing = [n for n in FUNCTIONS if n not in fuzz_examples.EXAMPLES]
    assert not missing, f"registered functions without an example in tests/fuzz_examples.py: {missing}"
    problems = []
    for name in FUNCTIONS:
        try:
            fuzz_engine.example_for(_morvane, name)
        except LookupError as e:
            problems.append(str(e))
    assert not problems, "\n".join(problems)


def test_examples_and_lists_name_only_real_parameters():
    # Entries for functions not registered yet are fine; their parameter names are checked
    # once they are, by the test above.
    for table in (fuzz_examples.EXPECTED_PANICS, fuzz_examples.LARGER_EXAMPLES):
        for name, entry in table.items():
            assert name in fuzz_examples.EXAMPLES, f"{name} is listed but has no example"
    for name in set(FUNCTIONS) & set(fuzz_examples.LARGER_EXAMPLES):
        fuzz_engine.example_for(_morvane, name, fuzz_examples.LARGER_EXAMPLES)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_fuzz(name):
    if name not in fuzz_examples.EXAMPLES:
        pytest.fail(f"{name} has no example in tests/fuzz_examples.py")
    report = fuzz_engine.fuzz_function(_morvane, name, seed=SEED, n_random=N_RANDOM)
    if report.failures:
        pytest.fail(f"{len(report.failures)} fuzz failure(s) in {name} ({report.calls} calls):\n\n"
                    + "\n\n".join(text for _, text in report.failures), pytrace=False)
    # The catalogue must exercise both sides of the function.
    assert report.outcomes.get("ok", 0) >= 1, report.outcomes
    assert sum(report.outcomes.values()) > report.outcomes.get("ok", 0), report.outcomes


def test_the_harness_reports_a_crash_by_case_and_goes_on(tmp_path, monkeypatch):
    # A stand-in for _morvane whose one function kills its process for one argument value.
    (tmp_path / "_morvane.py").write_text(
        "import os, signal\n"
        "__all__ = ['__version__', 'f']\n"
        "__version__ = '0'\n"
        "def f(n, names):\n"
        "    if n == 2 ** 63:\n"
        "        os.kill(os.getpid(), signal.SIGSEGV)\n"
        "    return [n, list(names)]\n")
    example = {"n": 3, "names": ["a", "b"]}
    monkeypatch.setitem(fuzz_examples.EXAMPLES, "f", example)
    stand_in = _load(tmp_path / "_morvane.py")

    def command(*args, **kw):
        cmd = real_command(*args, **kw)
        return [cmd[0], "-c",
                f"import sys; sys.path[:0] = [{str(tmp_path)!r}, {fuzz_engine.HERE!r}]; "
                f"sys.modules['_morvane_testing'] = None; "
                f"import fuzz_examples; fuzz_examples.EXAMPLES['f'] = {example!r}; "
                f"import runpy; sys.argv = {cmd[1:]!r}; runpy.run_path({cmd[1]!r}, run_name='__main__')"]

    real_command = fuzz_engine.child_command
    monkeypatch.setattr(fuzz_engine, "child_command", command)
    report = fuzz_engine.fuzz_function(stand_in, "f", n_random=0, case_timeout=60)
    assert len(report.failures) == 1, report.failures
    index, text = report.failures[0]
    # SIGSEGV, or the sanitizer runtime's report of it.
    assert "n: int 9223372036854775808" in text and "SEGV" in text, text
    assert f"run f 1 0 {index} {index + 1}" in text
    # The cases after the crash ran in a new child.
    assert report.calls == len(fuzz_engine.CaseList(stand_in, "f", n_random=0)) - 1


def _load(path):
    import importlib.machinery
    import types

    loader = importlib.machinery.SourceFileLoader("stand_in_morvane", str(path))
    module = types.ModuleType(loader.name)
    module.__file__ = str(path)
    loader.exec_module(module)
    return module
