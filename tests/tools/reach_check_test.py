#!/usr/bin/env python3
"""The reach check's checker (tools/reach_check.py) on made link outputs: which dropped
functions it counts, which lines of a list name them, and which lines it refuses."""
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "tools", "reach_check.py")
LIST = os.path.join(ROOT, "tools", "unreached.txt")
# The checker is read from the source tree, which the test leaves as it found it.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))
import reach_check  # noqa: E402


def run_check(dropped, kept=(), listing=None):
    """Runs the check on made link outputs; the list is the project's own unless one is given.
    Returns the exit status, the functions reported unreached and the stale lines."""
    with tempfile.TemporaryDirectory() as folder:
        dropped_path = os.path.join(folder, "program.dropped")
        kept_path = os.path.join(folder, "program.kept")
        with open(dropped_path, "w") as out:
            for symbol in dropped:
                out.write(f"removing unused section lib.a(made.cpp.o):(.text.{symbol})\n")
        with open(kept_path, "w") as out:
            out.writelines(f"{symbol}\n" for symbol in kept)
        list_path = LIST
        if listing is not None:
            list_path = os.path.join(folder, "unreached.txt")
            with open(list_path, "w") as out:
                out.write(listing)
        result = subprocess.run([sys.executable, CHECK, dropped_path, kept_path, list_path],
                                capture_output=True, text=True)
    unreached = [line.split(": ", 1)[1] for line in result.stdout.splitlines()
                 if line.startswith("never reached by the program: ")]
    stale = [line.rsplit(": ", 1)[1] for line in result.stdout.splitlines()
             if "names nothing the program leaves unreached" in line]
    return result.returncode, unreached, stale, result.stdout + result.stderr


class WholeClassLines(unittest.TestCase):
    # A made function in each class or namespace a line of the list once named whole.
    MADE = [
        ("_ZN6Render14MemoryBlockUse11MadeDroppedEv", "Render::MemoryBlockUse::MadeDropped()"),
        ("_ZN6Render10BlitHelper11MadeDroppedEv", "Render::BlitHelper::MadeDropped()"),
        ("_ZN6Render11PageTracker11MadeDroppedEv", "Render::PageTracker::MadeDropped()"),
        ("_ZN4Core9GameWaits12MadeHookCodeEv", "Core::GameWaits::MadeHookCode()"),
        ("_ZN6Shader2IR9IREmitter11MadeDroppedEv", "Shader::IR::IREmitter::MadeDropped()"),
        ("_ZN6Render2Vk4Fsr313PendingFrames11MadeDroppedEv",
         "Render::Vk::Fsr3::PendingFrames::MadeDropped()"),
        ("_ZN4Core14DebugStateImpl9FrameDump11MadeDroppedEv",
         "Core::DebugStateImpl::FrameDump::MadeDropped()"),
    ]

    def test_a_made_function_in_each_fails_the_check(self):
        status, unreached, _, output = run_check([symbol for symbol, _ in self.MADE])
        self.assertEqual(status, 1, output)
        for _, name in self.MADE:
            self.assertIn(name, unreached, output)

    def test_no_line_names_a_new_function_of_its_scope(self):
        # Whatever a line names, a function of its class or namespace that no line knows of is
        # named by none.
        rows = reach_check.read_list(LIST)
        for number, _, text in rows:
            scopes = reach_check.split_scopes(text)[:-1]
            made = "::".join(scopes + ["MadeDroppedFunction()"])
            with self.subTest(line=number, pattern=text):
                self.assertEqual(reach_check.listed_by(made, rows), [])


class Patterns(unittest.TestCase):
    def listing_error(self, pattern):
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as out:
            out.write(f"{pattern} -- a reason\n")
        try:
            reach_check.read_list(out.name)
        except SystemExit as refusal:
            return str(refusal)
        finally:
            os.unlink(out.name)
        return None

    def test_a_line_that_spans_a_class_or_namespace_is_refused(self):
        for pattern in ["Render::PageTracker::*", "Core::*::*HookCode(*", "Render::*::Copy(*",
                        "*", "Render::Vk::Fsr3::PendingFrames::*(*", "Render::Blit*::Draw(*"]:
            with self.subTest(pattern=pattern):
                error = self.listing_error(pattern)
                self.assertIsNotNone(error)
                self.assertIn("names functions, not a class or namespace", error)
        for pattern in ["Render::PageTracker::Track(*", "Shader::Spirv::Module::Op*",
                        "Common::FS::NativeFile::operator=(*",
                        "Render::(anonymous namespace)::ReadBacking(*"]:
            with self.subTest(pattern=pattern):
                self.assertIsNone(self.listing_error(pattern))

    def test_a_wildcard_stays_inside_the_function_name_and_parameters(self):
        cases = [
            ("Core::DebugStateImpl::FrameDump*", "Core::DebugStateImpl::FrameDumps() const", True),
            ("Core::DebugStateImpl::FrameDump*", "Core::DebugStateImpl::FrameDump::Size() const",
             False),
            ("Shader::IR::DumpBlock*", "Shader::IR::DumpBlock[abi:cxx11](Shader::IR::Block const&)",
             True),
            ("Render::Buffer::Buffer(*Placeholder*",
             "Render::Buffer::Buffer(Render::Vk::Instance const&, Render::Buffer::Placeholder)", True),
            ("Render::F(*", "Render::F<Render::Vk::Image>(int)", False),
            ("Render::F*", "Render::F<Render::Vk::Image>(int)", True),
            ("Common::FS::NativeFile::operator=(*",
             "Common::FS::NativeFile::operator=(Common::FS::NativeFile&&)", True),
            ("Render::X::operator<(*", "Render::X::operator<(Render::X const&) const", True),
            ("Render::X::Run(*", "Render::X::Run(int)::{lambda()#1}::operator()() const", False),
            ("Render::X::Run(int)::{lambda()#1}::operator()(*",
             "Render::X::Run(int)::{lambda()#1}::operator()() const", True),
        ]
        for pattern, name, listed in cases:
            with self.subTest(pattern=pattern, name=name):
                rows = [(1, reach_check.Pattern(pattern), pattern)]
                self.assertEqual(reach_check.listed_by(name, rows) == [1], listed)


class Names(unittest.TestCase):
    def test_a_template_function_is_named_without_its_return_type(self):
        # "void Render::F<int>(int)" is the project's; the standard library's copy made on a
        # project type ("Core::...PcRow* std::__do_uninit_copy<...>(...)") is not.
        std_copy = ("_ZSt16__do_uninit_copyIN9__gnu_cxx17__normal_iteratorIPKN4Core6GameUi6PcPage5"
                    "PcRowESt6vectorIS5_SaIS5_EEEEPS5_ET0_T_SE_SD_")
        status, unreached, _, output = run_check(["_ZN6Render1FIiEEvi", std_copy], listing="")
        self.assertEqual((status, unreached), (1, ["Render::F<int>(int)"]), output)


class Variants(unittest.TestCase):
    def test_a_function_counts_only_when_none_of_its_forms_is_kept(self):
        dtor = "_ZN6Render8ArenaSetD{}Ev"
        ctor = "_ZN6Render8ArenaSetC{}Em"
        pack = "_ZN6Render8ArenaSet4PackEv"
        cases = [
            ("deleting destructor dropped, base kept", [dtor.format(0)], [dtor.format(2)], []),
            ("every destructor dropped", [dtor.format(0), dtor.format(2)], [],
             ["Render::ArenaSet::~ArenaSet()"]),
            ("complete constructor dropped, base kept", [ctor.format(1)], [ctor.format(2)], []),
            ("both constructors dropped", [ctor.format(1), ctor.format(2)], [],
             ["Render::ArenaSet::ArenaSet(unsigned long)"]),
            ("another function's variant kept", [dtor.format(0)], [ctor.format(2)],
             ["Render::ArenaSet::~ArenaSet()"]),
            ("a clone dropped, the function kept", [pack + ".constprop.0"], [pack], []),
            ("the function dropped, its clone kept", [pack], [pack + ".isra.0"], []),
            ("function and cold part dropped", [pack, pack + ".cold"], [],
             ["Render::ArenaSet::Pack()"]),
        ]
        for name, dropped, kept, expected in cases:
            with self.subTest(name):
                status, unreached, _, output = run_check(dropped, kept, listing="")
                self.assertEqual(unreached, expected, output)
                self.assertEqual(status, 1 if expected else 0, output)

    def test_a_line_for_a_reached_destructor_is_stale(self):
        listing = "Render::ArenaSet::~ArenaSet(* -- lives until the process ends\n"
        status, unreached, stale, output = run_check(
            ["_ZN6Render8ArenaSetD0Ev"], ["_ZN6Render8ArenaSetD2Ev"], listing)
        self.assertEqual((status, unreached, stale), (1, [], ["Render::ArenaSet::~ArenaSet(*"]),
                         output)
        status, _, _, output = run_check(["_ZN6Render8ArenaSetD0Ev", "_ZN6Render8ArenaSetD2Ev"],
                                         [], listing)
        self.assertEqual(status, 0, output)


if __name__ == "__main__":
    unittest.main()
