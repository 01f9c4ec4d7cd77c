#!/usr/bin/env python3
"""Compares what the shared library exports with what its installed headers declare.

Usage: check_exports.py [--no-test-hooks] LIBRARY HEADER_LIST

HEADER_LIST names the installed headers, one source path a line. The headers
are read as an application compiles them (test-build blocks left out). Every
dynamic symbol the library defines (nm -D --defined-only, demangled) must be
something an application can name, or that its own code reaches:
- a class's vtable or type information, of a class declared there;
- a public or protected function or static data member of a class an
  application can reach, that is not marked HVX_HIDDEN and whose parameters
  name no class the headers leave undefined (an application cannot call it);
- any virtual function with a body (an application's vtable names it).
A class that is only ever inherited privately is reached only through its
virtual functions. Every non-inline function and static data member that an
application can name (by the rules above) must be exported. Functions are
compared by qualified name, number of parameters and const-ness, so a missing
overload is found too.

With --no-test-hooks the library was built without the test-only seams, and
its whole symbol table (nm --defined-only, hidden and local symbols too) must
hold none of them: no name of the form ...ForTest or ...ForTesting.
"""
import re
import subprocess
import sys

# Symbols the linker defines in every shared object.
LINKER_SYMBOLS = {"_init", "_fini", "__bss_start", "_edata", "_end"}
# AddressSanitizer's one-definition markers, one per exported variable.
SANITIZER_PREFIX = "__odr_asan."
CLASS_PREFIXES = ("vtable for ", "typeinfo for ", "typeinfo name for ", "VTT for ")
THUNK_PREFIXES = ("non-virtual thunk to ", "virtual thunk to ", "covariant return thunk to ")
HIDDEN_BLOCKS = {"HVX_TEST_HOOKS"}  # defined only in the test build
# How every test-only seam is named: a function, variable or member ending in
# ForTest or ForTesting (the local copies of a static variable included).
TEST_HOOK = re.compile(r"\w*ForTest(ing)?\b")


class Declarations:
    def __init__(self):
        self.classes = set()
        self.forward = set()  # names declared "class X;" somewhere
        self.private_bases = set()
        self.public_bases = set()
        self.function_facts = {}  # (name, arity, const) -> list of Fact
        self.data_facts = {}  # name -> list of Fact
        self.functions = {}  # (name, arity, const) -> True when it must be exported; present when it may
        self.data = {}

    def add_function(self, key, fact):
        self.function_facts.setdefault(key, []).append(fact)

    def add_data(self, name, fact):
        self.data_facts.setdefault(name, []).append(fact)

    def judge(self):
        """Fills functions and data with what may and what must be exported."""
        undefined = {name for name in self.forward
                     if not any(c == name or c.endswith("::" + name) for c in self.classes)}
        only_private = self.private_bases - self.public_bases
        for table, facts in ((self.functions, self.function_facts), (self.data, self.data_facts)):
            for key, fact_list in facts.items():
                for fact in fact_list:
                    nameable = (fact.access != "private" and not fact.hidden and fact.owner not in only_private
                                and not any(re.search(r"\b%s\b" % re.escape(u), fact.parameters)
                                            for u in undefined))
                    # A derived class's vtable names every virtual it does not
                    # override, except the destructors of its bases.
                    vtable = fact.virtual and not fact.pure and not key[0].split("::")[-1].startswith("~")
                    if not (nameable or vtable):
                        continue
                    required = not fact.inline and (vtable or nameable)
                    table[key] = table.get(key, False) or required


class Fact:
    def __init__(self, owner, access, hidden=False, virtual=False, pure=False, inline=False, parameters=""):
        self.owner = owner
        self.access = access
        self.hidden = hidden
        self.virtual = virtual
        self.pure = pure
        self.inline = inline
        self.parameters = parameters


def strip_comments_and_hidden_blocks(text):
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            i = n if end < 0 else end + 2
            out.append(" ")
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    lines = []
    # One entry per open #if: None when it is about something else, else
    # whether its current branch exists only in the test build.
    blocks = []
    for line in "".join(out).split("\n"):
        directive = line.strip()
        if directive.startswith("#"):
            words = directive[1:].split()
            word = words[0] if words else ""
            if word in ("if", "ifdef", "ifndef"):
                about = len(words) > 1 and words[1] in HIDDEN_BLOCKS and word != "if"
                blocks.append((word == "ifdef") if about else None)
            elif word == "endif" and blocks:
                blocks.pop()
            elif word == "else" and blocks and blocks[-1] is not None:
                blocks[-1] = not blocks[-1]
            continue
        if not any(blocks):
            lines.append(line)
    text = "\n".join(lines)
    text = re.sub(r"\bHVX_EXPORT\b", " ", text)
    text = re.sub(r"\[\[[^\]]*\]\]", " ", text)
    text = remove_balanced(text, "__attribute__")
    text = re.sub(r"\b(public|protected|private)\s*:(?!:)", r";@access_\1;", text)
    return text


def remove_balanced(text, word):
    while True:
        at = text.find(word)
        if at < 0:
            return text
        i = text.find("(", at)
        depth = 0
        j = i
        while j < len(text):
            depth += {"(": 1, ")": -1}.get(text[j], 0)
            if depth == 0:
                break
            j += 1
        text = text[:at] + " " + text[j + 1:]


def matching(text, i, open_char, close_char):
    """Index just past the bracket that closes the one at i."""
    depth = 0
    while i < len(text):
        if text[i] == open_char:
            depth += 1
        elif text[i] == close_char:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    raise ValueError("unbalanced " + open_char)


def count_parameters(inner):
    inner = inner.strip()
    if inner in ("", "void"):
        return 0
    depth = 0
    count = 1
    for c in inner:
        if c in "(<[{":
            depth += 1
        elif c in ")>]}":
            depth -= 1
        elif c == "," and depth == 0:
            count += 1
    return count


def function_name_end(text):
    """Index of the '(' that opens the parameter list, or -1."""
    i = 0
    depth = 0
    while i < len(text):
        if text.startswith("operator", i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            j = i + len("operator")
            if text.startswith("()", j):
                j += 2
            while j < len(text) and text[j] != "(":
                j += 1
            return j if j < len(text) else -1
        c = text[i]
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif c == "(" and depth == 0:
            return i
        i += 1
    return -1


def is_function(head):
    """Whether head declares a function: its parameter list comes before any initializer."""
    plain = re.sub(r"\boperator\s*[^\s(]*", "operator", head)  # "operator=" is no initializer
    paren = function_name_end(plain)
    equal = re.search(r"(?<![=!<>])=(?!=)", plain)
    return paren >= 0 and (equal is None or equal.start() > paren)


def declared_name(head):
    """The unqualified name of the function declared in head (up to its '(')."""
    m = re.search(r"(operator\s*(\(\)|[^\s(]+|\s+[\w:]+)|~?\w+)\s*$", head)
    if not m:
        return None
    return re.sub(r"\s+", " ", m.group(1))


def normalize_operator(name):
    m = re.match(r"^operator\s*(.*)$", name)
    if not m:
        return name
    rest = m.group(1).strip()
    return "operator" + rest if not rest[:1].isalpha() else "operator " + rest


def parse_scope(text, i, scope, in_template, decls, access="public"):
    """Reads declarations from text[i:] until the '}' closing the scope; returns the index after it."""
    state = {"access": access}
    head = []
    n = len(text)
    while i < n:
        c = text[i]
        if c == "(":
            end = matching(text, i, "(", ")")
            head.append(text[i:end])
            i = end
            continue
        if c == "}":
            statement(("".join(head)).strip(), scope, in_template, decls, state)
            return i + 1
        if c == ";":
            statement(("".join(head)).strip(), scope, in_template, decls, state)
            head = []
            i += 1
            continue
        if c == "{":
            h = " ".join("".join(head).split())
            kind = re.match(r"^(template\s*<.*>\s*)?(class|struct|union)\b\s*(\w*)", h)
            if kind and "(" not in h.split(":")[0]:
                name = kind.group(3)
                inner_template = in_template or bool(kind.group(1))
                if name:
                    decls.classes.add("::".join(scope + [name]))
                    bases(h, kind.group(2), decls)
                inner_access = "private" if kind.group(2) == "class" else "public"
                i = parse_scope(text, i + 1, scope + [name] if name else scope, inner_template, decls, inner_access)
                head = []
                # whatever follows the closing brace up to ';' (a variable of the type) is ignored
                continue
            if h.startswith("namespace") or h.startswith('extern "C"'):
                words = h.split()
                name = words[1] if h.startswith("namespace") and len(words) > 1 else ""
                i = parse_scope(text, i + 1, scope + [name] if name else scope, in_template, decls)
                head = []
                continue
            if h.startswith("enum"):
                i = matching(text, i, "{", "}")  # the enumerators; the statement ends at its ';'
                continue
            end = matching(text, i, "{", "}")
            if is_function(h):
                # A function with its body: inline. Braces of a member-initializer list continue it.
                j = end
                while j < n and text[j].isspace():
                    j += 1
                if j < n and text[j] in ",{":
                    head.append(text[i:end])
                    i = end
                    continue
                function(h, scope, True, decls, state["access"])
                head = []
                i = end
                continue
            head.append(text[i:end])  # a brace initializer
            i = end
            continue
        head.append(c)
        i += 1
    statement(("".join(head)).strip(), scope, in_template, decls, state)
    return n


def bases(head, keyword, decls):
    """Records the bases of a class head, and whether each is inherited privately."""
    plain = head.replace("::", "##")
    if ":" not in plain:
        return
    for base in plain.split(":", 1)[1].split(","):
        words = base.replace("##", "::").replace("virtual", " ").split()
        if not words:
            continue
        access = words[0] if words[0] in ("public", "protected", "private") else None
        name = words[-1].split("<")[0]
        if access is None:
            access = "private" if keyword == "class" else "public"
        (decls.private_bases if access == "private" else decls.public_bases).add(name)


def statement(stmt, scope, in_template, decls, state):
    s = " ".join(stmt.split())
    if not s:
        return
    if s.startswith("@access_"):
        state["access"] = s[len("@access_"):]
        return
    if re.match(r"^(using|typedef|static_assert|template\s*<[^>]*>\s*friend\s+(class|struct)|friend\s+(class|struct))\b", s):
        return
    forward = re.match(r"^(class|struct)\s+(\w+)$", s)
    if forward:
        decls.forward.add(forward.group(2))
        return
    if re.match(r"^(template\s*<.*>\s*)?(class|struct|union|enum)\b[^(]*$", s):
        return  # an enum's closing part, or the like
    if is_function(s):
        function(s, scope, in_template, decls, state["access"])
        return
    equal = re.search(r"=", s)
    hidden = bool(re.search(r"\bHVX_HIDDEN\b", s))
    if re.search(r"\bstatic\b", s) and scope:
        name = re.search(r"(\w+)\s*(\[[^\]]*\])*\s*(=.*)?$", s)
        inline = bool(re.search(r"\b(constexpr|inline)\b", s)) or equal is not None or in_template
        decls.add_data("::".join(scope + [name.group(1)]),
                       Fact("::".join(scope), state["access"], hidden=hidden, inline=inline))
    elif not scope:
        # a namespace-scope variable: exported only when declared extern
        name = re.search(r"(\w+)\s*(\[[^\]]*\])*\s*(=.*)?$", s)
        if re.search(r"\bextern\b", s) and name:
            decls.add_data(name.group(1), Fact("", "public", hidden=hidden))


def function(s, scope, inline, decls, access):
    hidden = bool(re.search(r"\bHVX_HIDDEN\b", s))
    s = re.sub(r"\s*\bHVX_HIDDEN\b\s*", " ", s).strip()
    paren = function_name_end(s)
    close = matching(s, paren, "(", ")")
    name = declared_name(s[:paren])
    if name is None:
        return
    name = normalize_operator(name)
    tail = s[close:]
    const = bool(re.match(r"^\s*const\b", tail))
    arity = count_parameters(s[paren + 1:close - 1])
    friend = s.startswith("friend ") or " friend " in s[:paren]
    owner = [] if friend else scope
    pure = bool(re.search(r"=\s*0\s*$", tail))
    special = bool(re.search(r"=\s*(default|delete)\s*$", tail))
    is_inline = inline or pure or special or bool(re.search(r"\b(constexpr|inline|consteval)\b", s[:paren]))
    is_template = s.startswith("template")
    virtual = bool(re.search(r"\bvirtual\b", s[:paren])) or bool(re.search(r"\b(override|final)\b", tail))
    decls.add_function(("::".join(owner + [name]), arity, const),
                       Fact("::".join(owner), "public" if friend else access, hidden=hidden, virtual=virtual,
                            pure=pure, inline=is_inline or is_template, parameters=s[paren + 1:close - 1]))


def read_declarations(paths):
    decls = Declarations()
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = strip_comments_and_hidden_blocks(f.read())
        parse_scope(text, 0, [], False, decls)
    decls.judge()
    return decls


def strip_abi(name):
    return re.sub(r"\[abi:\w+\]", "", name)


def defined_symbols(library, dynamic=True):
    """The names of the symbols library defines: its dynamic table, or its whole symbol table."""
    command = ["nm", "--defined-only", "-C", library]
    if dynamic:
        command.insert(1, "-D")
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    symbols = []
    for line in out.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3:
            symbols.append(parts[2])
        elif len(parts) == 2:
            symbols.append(parts[1])
    return symbols


def classify(symbol):
    """('class', name), ('function', key) or ('data', name)."""
    symbol = strip_abi(symbol)
    for prefix in CLASS_PREFIXES:
        if symbol.startswith(prefix):
            return "class", symbol[len(prefix):]
    for prefix in THUNK_PREFIXES:
        if symbol.startswith(prefix):
            symbol = symbol[len(prefix):]
    paren = function_name_end(symbol)
    if paren < 0:
        return "data", symbol
    close = matching(symbol, paren, "(", ")")
    name = symbol[:paren].strip()
    m = re.match(r"^(.*::)?(operator.*)$", name)
    if m:
        name = (m.group(1) or "") + normalize_operator(m.group(2))
    const = symbol[close:].strip().startswith("const")
    return "function", (name, count_parameters(symbol[paren + 1:close - 1]), const)


def test_hooks(library):
    """The symbols of library's whole symbol table that are test-only seams."""
    return sorted({symbol for symbol in defined_symbols(library, dynamic=False) if TEST_HOOK.search(symbol)})


def main():
    arguments = sys.argv[1:]
    no_test_hooks = arguments[:1] == ["--no-test-hooks"]
    if no_test_hooks:
        arguments = arguments[1:]
    if len(arguments) != 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    library, header_list = arguments
    hooks = test_hooks(library) if no_test_hooks else []
    for symbol in hooks:
        print("a test hook in a library built without them: " + symbol)
    with open(header_list, encoding="utf-8") as f:
        headers = [line.strip() for line in f if line.strip()]
    decls = read_declarations(headers)
    exported_functions = set()
    exported_data = set()
    undeclared = []
    symbols = defined_symbols(library)
    for symbol in symbols:
        if symbol in LINKER_SYMBOLS or symbol.startswith(SANITIZER_PREFIX):
            continue
        kind, key = classify(symbol)
        if kind == "class":
            known = key in decls.classes
        elif kind == "function":
            exported_functions.add(key)
            known = key in decls.functions
        else:
            exported_data.add(key)
            known = key in decls.data
        if not known:
            undeclared.append(symbol)
    missing = ["%s (%d parameters%s)" % (k[0], k[1], ", const" if k[2] else "")
               for k, required in decls.functions.items() if required and k not in exported_functions]
    missing += [name for name, required in decls.data.items() if required and name not in exported_data]
    required = sum(1 for r in decls.functions.values() if r) + sum(1 for r in decls.data.values() if r)
    if required == 0 or not decls.classes:
        print("check_exports: no declarations found in %d headers" % len(headers))
        return 1
    for symbol in sorted(set(undeclared)):
        print("exported, but no application can name it: " + symbol)
    for name in sorted(set(missing)):
        print("declared in the installed headers but not exported: " + name)
    if undeclared or missing or hooks:
        return 1
    print("check_exports: %d exported symbols match %d declarations of %d classes in %d headers%s"
          % (len(symbols), required, len(decls.classes), len(headers), ", no test hook" if no_test_hooks else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
