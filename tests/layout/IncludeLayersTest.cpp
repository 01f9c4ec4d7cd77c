// The folders of src/ are layers, listed lowest first in src/layers.txt. A
// file includes, and forward-declares classes of, only its own folder and the
// folders before it; a later folder's class is declared only where the list's
// "may name" column allows it. An upward use is a decision written in the
// list, never an accident; the test names each use it refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Layer {
    std::string folder;
    std::set<std::string> links;
    std::set<std::string> mayName;
};

struct LayerList {
    std::map<std::string, Layer> layers;
    std::map<std::string, size_t> rank; // position in the list, lowest first
    std::string top;                     // the last folder listed
    std::vector<std::string> errors;
};

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// `folder | links | may name` lines, lowest first; # starts a comment.
LayerList ParseLayers(const std::string& text)
{
    LayerList list;
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = line.substr(0, line.find('#'));
        if (Words(line).empty())
            continue;
        std::vector<std::string> cells;
        for (size_t at = 0;;) {
            const size_t bar = line.find('|', at);
            cells.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
            if (bar == std::string::npos)
                break;
            at = bar + 1;
        }
        const std::vector<std::string> folder = Words(cells[0]);
        if (cells.size() < 2 || cells.size() > 3 || folder.size() != 1) {
            list.errors.push_back("line " + std::to_string(number) + ": expected `folder | links | may name`");
            continue;
        }
        Layer layer{folder[0], {}, {}};
        for (const std::string& link : Words(cells[1])) {
            if (list.rank.count(link) == 0)
                list.errors.push_back(layer.folder + " links " + link + ", which is not listed before it");
            layer.links.insert(link);
        }
        if (cells.size() == 3)
            for (const std::string& name : Words(cells[2]))
                layer.mayName.insert(name);
        if (list.rank.count(layer.folder) != 0) {
            list.errors.push_back(layer.folder + " is listed twice");
            continue;
        }
        const size_t position = list.rank.size();
        list.rank[layer.folder] = position;
        list.top = layer.folder;
        list.layers[layer.folder] = std::move(layer);
    }
    return list;
}

std::string FolderOf(const std::string& path)
{
    return path.substr(0, path.find('/'));
}

struct Include {
    bool angled = false;
    std::string path; // as written between the delimiters; empty: no include line
};

Include ParseInclude(const std::string& line)
{
    size_t at = line.find_first_not_of(" \t");
    if (at == std::string::npos || line[at] != '#')
        return {};
    at = line.find_first_not_of(" \t", at + 1);
    if (at == std::string::npos || line.compare(at, 7, "include") != 0)
        return {};
    at = line.find_first_not_of(" \t", at + 7);
    if (at == std::string::npos || (line[at] != '"' && line[at] != '<'))
        return {};
    const size_t end = line.find(line[at] == '<' ? '>' : '"', at + 1);
    if (end == std::string::npos)
        return {};
    return {line[at] == '<', line.substr(at + 1, end - at - 1)};
}

// Empty when a file of folder `from` may include a header of folder `to`;
// otherwise why not.
std::string IncludeRefusal(const LayerList& list, const std::string& from, const std::string& to)
{
    for (const std::string& folder : {from, to})
        if (list.rank.count(folder) == 0)
            return "src/" + folder + " is not in src/layers.txt";
    if (list.rank.at(to) <= list.rank.at(from))
        return {};
    return from + " may not include " + to + ", a later layer";
}

// The verdict on one line of `file` (relative to src/): no value when the
// line includes nothing of src/ (system and package headers), empty when the
// include is allowed, otherwise why not. The header is found as the compiler
// finds it: a quoted path beside the including file first, then in src/ and
// in the public include folder, whose hvx/<folder>/ is src/<folder>/. A public
// header without a folder (hvx/ClientIfc.h, which includes several layers) is
// the applications' view of the library: only the top layer includes it.
std::optional<std::string> IncludeVerdict(const LayerList& list, const std::set<std::string>& srcFiles,
                                          const std::string& file, const std::string& line)
{
    const Include include = ParseInclude(line);
    if (include.path.empty())
        return std::nullopt;
    const fs::path written(include.path);
    for (const fs::path& part : written)
        if (part == "." || part == "..")
            return "a relative path hides the folder it reaches; name the header from src/";
    const std::string from = FolderOf(file);
    if (!include.angled && srcFiles.count((fs::path(file).parent_path() / written).generic_string()) != 0)
        return IncludeRefusal(list, from, from);
    std::string path = include.path;
    if (path.rfind("hvx/", 0) == 0) {
        path.erase(0, 4);
        if (path.find('/') == std::string::npos && !list.top.empty())
            return IncludeRefusal(list, from, list.top);
    }
    if (srcFiles.count(path) == 0)
        return std::nullopt;
    return IncludeRefusal(list, from, FolderOf(path));
}

// Empty when a file of `file`'s folder may declare `name`, defined in
// `definedIn`; otherwise why not.
std::string DeclarationRefusal(const LayerList& list, const std::string& file, const std::string& name,
                               const std::string& definedIn)
{
    const std::string from = FolderOf(file);
    // A folder missing from the list is reported as such.
    if (list.rank.count(from) == 0 || list.rank.count(definedIn) == 0)
        return {};
    if (list.rank.at(definedIn) <= list.rank.at(from) || list.layers.at(from).mayName.count(name) != 0)
        return {};
    return "declares class " + name + " of " + definedIn + ", a later layer than " + from + ", which " + from +
           " may not name";
}

// The text with comments, string and character literals and preprocessor lines
// blanked, newlines kept, so line numbers still hold.
std::string CodeOnly(const std::string& text)
{
    std::string code = text;
    bool lineStart = true;
    for (size_t i = 0; i < code.size();) {
        const char c = code[i];
        size_t end = i + 1;
        if (c == '/' && i + 1 < code.size() && code[i + 1] == '/') {
            end = code.find('\n', i);
        } else if (c == '/' && i + 1 < code.size() && code[i + 1] == '*') {
            end = code.find("*/", i + 2);
            end = end == std::string::npos ? end : end + 2;
        } else if (c == '"' || c == '\'') {
            for (end = i + 1; end < code.size() && code[end] != c && code[end] != '\n'; ++end)
                if (code[end] == '\\')
                    ++end;
            end = std::min(end + 1, code.size());
        } else if (c == '#' && lineStart) {
            // A directive runs on over backslash-ended lines.
            for (end = code.find('\n', i); end != std::string::npos && end > 0 && code[end - 1] == '\\';)
                end = code.find('\n', end + 1);
        } else {
            if (c == '\n')
                lineStart = true;
            else if (c != ' ' && c != '\t')
                lineStart = false;
            ++i;
            continue;
        }
        end = std::min(end, code.size());
        for (size_t k = i; k < end; ++k)
            if (code[k] != '\n')
                code[k] = ' ';
        lineStart = false;
        i = end;
    }
    return code;
}

struct Token {
    std::string text; // a word, "::" or one punctuation character
    int line;
};

std::vector<Token> Tokens(const std::string& text)
{
    const std::string code = CodeOnly(text);
    const auto isWordChar = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    std::vector<Token> tokens;
    int line = 1;
    for (size_t i = 0; i < code.size();) {
        const char c = code[i];
        size_t end = i + 1;
        if (c == '\n')
            ++line;
        if (isWordChar(c)) {
            while (end < code.size() && isWordChar(code[end]))
                ++end;
        } else if (c == ':' && end < code.size() && code[end] == ':') {
            ++end;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
            continue;
        }
        tokens.push_back({code.substr(i, end - i), line});
        i = end;
    }
    return tokens;
}

bool IsName(const std::string& word)
{
    return !word.empty() && (std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_') && word != "final";
}

// HVX_EXPORT and the like, between `class` and the name.
bool IsMacro(const std::string& word)
{
    return IsName(word) && std::none_of(word.begin(), word.end(), [](char c) {
               return std::islower(static_cast<unsigned char>(c));
           });
}

// Classes a header defines: `class X {`, `class X : ...`, `class X final`,
// the same for struct, with an export macro allowed before the name.
std::set<std::string> DefinedClasses(const std::string& text)
{
    const std::vector<Token> tokens = Tokens(text);
    std::set<std::string> names;
    for (size_t i = 0; i + 2 < tokens.size(); ++i) {
        if ((tokens[i].text != "class" && tokens[i].text != "struct") || (i > 0 && tokens[i - 1].text == "enum"))
            continue;
        size_t name = i + 1;
        if (IsMacro(tokens[name].text) && IsName(tokens[name + 1].text))
            ++name;
        const std::string next = name + 1 < tokens.size() ? tokens[name + 1].text : std::string();
        if (IsName(tokens[name].text) && (next == "{" || next == ":" || next == "final"))
            names.insert(tokens[name].text);
    }
    return names;
}

struct ForwardDeclaration {
    int line;
    std::string name;
};

// `class X;` and `struct X;` (templates too) outside any class or function:
// only those make X a name the whole file may use.
std::vector<ForwardDeclaration> NamespaceScopeForwardDeclarations(const std::string& text)
{
    std::vector<ForwardDeclaration> found;
    std::vector<bool> namespaceBraces; // per open brace: a namespace's or extern "C"'s
    std::vector<Token> statement;
    for (const Token& token : Tokens(text)) {
        if (token.text == "{") {
            const bool isNamespace =
                !statement.empty() && (statement[0].text == "namespace" || statement[0].text == "extern" ||
                                       (statement.size() > 1 && statement[0].text == "inline" &&
                                        statement[1].text == "namespace"));
            namespaceBraces.push_back(isNamespace);
        } else if (token.text == "}") {
            if (!namespaceBraces.empty())
                namespaceBraces.pop_back();
        } else if (token.text == ";") {
            size_t at = 0;
            // A template's parameter list may name classes of its own.
            if (statement.size() > 1 && statement[0].text == "template" && statement[1].text == "<") {
                int depth = 0;
                for (at = 1; at < statement.size(); ++at) {
                    depth += statement[at].text == "<" ? 1 : statement[at].text == ">" ? -1 : 0;
                    if (depth == 0)
                        break;
                }
                ++at;
            }
            const size_t words = statement.size() - std::min(at, statement.size());
            const bool atNamespaceScope =
                std::all_of(namespaceBraces.begin(), namespaceBraces.end(), [](bool n) { return n; });
            if (atNamespaceScope && (words == 2 || words == 3) &&
                (statement[at].text == "class" || statement[at].text == "struct") &&
                IsName(statement.back().text) && (words == 2 || IsMacro(statement[at + 1].text)))
                found.push_back({statement[0].line, statement.back().text});
        } else {
            statement.push_back(token);
            continue;
        }
        statement.clear();
    }
    return found;
}

struct SourceFile {
    std::string path; // relative to src/
    std::string text;
};

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<SourceFile> SourcesUnder(const fs::path& src)
{
    std::vector<SourceFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file())
            continue;
        const std::string ext = entry.path().extension().string();
        if (ext != ".h" && ext != ".cpp" && ext != ".hpp" && ext != ".c" && ext != ".inc")
            continue;
        files.push_back({fs::relative(entry.path(), src).string(), ReadFile(entry.path())});
    }
    return files;
}
} // namespace

TEST(IncludeLayersTest, EverySourceIncludeFollowsTheLayerTable)
{
    const fs::path src = fs::path(HVX_SOURCE_DIR) / "src";
    const std::string listText = ReadFile(src / "layers.txt");
    ASSERT_FALSE(listText.empty()) << "no layer list at " << src / "layers.txt";
    const LayerList list = ParseLayers(listText);
    for (const std::string& error : list.errors)
        ADD_FAILURE() << "src/layers.txt: " << error;

    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(src))
        if (entry.is_directory())
            folders.insert(entry.path().filename().string());
    ASSERT_TRUE(folders.count("foundation")) << "no source tree at " << src;
    for (const std::string& folder : folders)
        EXPECT_EQ(list.rank.count(folder), 1u) << "src/" << folder << " is not in src/layers.txt";

    const std::vector<SourceFile> files = SourcesUnder(src);
    std::set<std::string> srcFiles; // every file an include may reach, relative to src/
    for (const auto& entry : fs::recursive_directory_iterator(src))
        if (entry.is_regular_file())
            srcFiles.insert(fs::relative(entry.path(), src).generic_string());
    std::map<std::string, std::set<std::string>> definedIn; // class -> folders defining it
    for (const SourceFile& file : files) {
        const std::string ext = fs::path(file.path).extension().string();
        if (ext == ".h" || ext == ".hpp")
            for (const std::string& name : DefinedClasses(file.text))
                definedIn[name].insert(FolderOf(file.path));
    }

    size_t includes = 0;
    size_t declarations = 0;
    for (const SourceFile& file : files) {
        std::istringstream in(file.text);
        int line = 0;
        for (std::string text; std::getline(in, text);) {
            ++line;
            const std::optional<std::string> why = IncludeVerdict(list, srcFiles, file.path, text);
            if (!why)
                continue;
            ++includes;
            EXPECT_TRUE(why->empty()) << "src/" << file.path << ":" << line << " " << text << ": " << *why;
        }
        for (const ForwardDeclaration& declaration : NamespaceScopeForwardDeclarations(file.text)) {
            // A name defined in several folders, or in none, is not judged.
            const auto defined = definedIn.find(declaration.name);
            if (defined == definedIn.end() || defined->second.size() != 1)
                continue;
            ++declarations;
            const std::string why = DeclarationRefusal(list, file.path, declaration.name, *defined->second.begin());
            EXPECT_TRUE(why.empty()) << "src/" << file.path << ":" << declaration.line << " " << why;
        }
    }
    // The scan finds what there is to judge.
    EXPECT_GT(includes, 100u);
    EXPECT_GT(declarations, 20u);
}

TEST(IncludeLayersTest, TheTableRefusesUpwardIncludes)
{
    const LayerList list = ParseLayers("# lowest first\n"
                                       "base |      |\n"
                                       "mid  | base | Widget   # named, defined above\n"
                                       "top  | mid base\n");
    ASSERT_TRUE(list.errors.empty()) << list.errors.front();

    const std::set<std::string> srcFiles = {"base/Log.h",  "mid/B.h",     "mid/Widget.h", "top/T.h",
                                            "top/sub/N.h", "extra/E.h",   "Stray.h"};
    enum Verdict { Allowed, Refused, NotJudged };
    struct IncludeCase {
        const char* file;
        const char* line;
        Verdict verdict;
    };
    const IncludeCase includes[] = {
        {"mid/A.cpp", "#include \"mid/B.h\"", Allowed},
        {"mid/A.cpp", "#include \"base/Log.h\"", Allowed},
        {"top/sub/A.cpp", "#  include <hvx/base/Log.h>", Allowed},
        {"top/sub/A.cpp", "#include \"N.h\"", Allowed},          // beside the file
        {"mid/A.cpp", "#include \"top/T.h\"", Refused},
        {"base/A.h", "#include <hvx/mid/Widget.h>", Refused},
        {"base/A.h", "#include \"hvx/mid/Widget.h\"", Refused},
        {"base/A.h", "#include <mid/Widget.h>", Refused},         // src/ is on the search path
        {"extra/A.cpp", "#include \"base/Log.h\"", Refused},
        {"base/A.cpp", "#include \"extra/E.h\"", Refused},
        {"mid/A.cpp", "#include \"Stray.h\"", Refused},           // in src/, in no folder
        // The folderless public header stands for the whole library.
        {"top/A.cpp", "#include <hvx/Umbrella.h>", Allowed},
        {"mid/A.cpp", "#include <hvx/Umbrella.h>", Refused},
        {"mid/A.cpp", "#include \"hvx/Umbrella.h\"", Refused},
        // A relative path hides the folder it reaches, whichever way it goes.
        {"mid/A.cpp", "#include \"../top/T.h\"", Refused},
        {"top/A.cpp", "#include \"../mid/B.h\"", Refused},
        {"top/sub/A.cpp", "#include \"./N.h\"", Refused},
        // Headers outside src/, some in folders named like a layer.
        {"base/A.cpp", "#include <string>", NotJudged},
        {"base/A.cpp", "#include <top/if.h>", NotJudged},
        {"base/A.cpp", "#include \"config.h\"", NotJudged},
        {"base/A.cpp", "int include = 0;", NotJudged},
    };
    for (const IncludeCase& c : includes) {
        const std::optional<std::string> why = IncludeVerdict(list, srcFiles, c.file, c.line);
        const Verdict verdict = !why ? NotJudged : why->empty() ? Allowed : Refused;
        EXPECT_EQ(verdict, c.verdict) << c.file << ": " << c.line << ": " << why.value_or("not judged");
    }

    // Only namespace-scope declarations count; friends, nested and local
    // ones, enums and text in comments or strings do not.
    const std::string source = "// class Top;\n"                               // 1
                               "#include \"mid/Widget.h\" /* class Top; */\n"   // 2
                               "namespace outer {\n"                            // 3
                               "class Top;\n"                                   // 4 refused
                               "struct Base;\n"                                 // 5
                               "class Widget;\n"                                // 6 may name
                               "namespace {\n"                                  // 7
                               "template <typename T, class U> class HVX_EXPORT\n" // 8 refused
                               "    Gadget;\n"                                  // 9
                               "}\n"                                            // 10
                               "}\n"                                            // 11
                               "class Holder {\n"                               // 12
                               "    friend class Top;\n"                        // 13
                               "    class Top;\n"                               // 14
                               "    const char* s = \"class Top;\";\n"          // 15
                               "};\n"                                           // 16
                               "void f()\n"                                     // 17
                               "{\n"                                            // 18
                               "    class Gadget;\n"                            // 19
                               "}\n"                                            // 20
                               "enum class Top;\n"                              // 21
                               "extern \"C\" { struct Top; }\n";                // 22 refused
    const std::map<std::string, std::string> definedIn = {
        {"Top", "top"}, {"Base", "base"}, {"Widget", "top"}, {"Gadget", "top"}, {"Holder", "mid"}};
    std::vector<std::pair<int, std::string>> refused;
    for (const ForwardDeclaration& d : NamespaceScopeForwardDeclarations(source))
        if (!DeclarationRefusal(list, "mid/Holder.h", d.name, definedIn.at(d.name)).empty())
            refused.emplace_back(d.line, d.name);
    const std::vector<std::pair<int, std::string>> expected = {{4, "Top"}, {8, "Gadget"}, {22, "Top"}};
    EXPECT_EQ(refused, expected);
    // The same declarations are fine in the folder that defines them.
    for (const ForwardDeclaration& d : NamespaceScopeForwardDeclarations(source))
        EXPECT_TRUE(DeclarationRefusal(list, "top/T.h", d.name, definedIn.at(d.name)).empty()) << d.name;

    // Where a class is defined: what the forward declarations are judged by.
    const std::set<std::string> defined =
        DefinedClasses("class HVX_EXPORT A : public B {};\n"
                       "struct C final {};\n"
                       "class D\n{\n};\n"
                       "template <class T> class E {};\n"
                       "enum class F : int {};\n"
                       "class G;\n"
                       "// class H {};\n"
                       "struct I::J {};\n");
    EXPECT_EQ(defined, (std::set<std::string>{"A", "C", "D", "E"}));

    // The list itself: a link goes to an earlier folder, each folder is listed once.
    EXPECT_FALSE(ParseLayers("a | b |\nb | |\n").errors.empty());
    EXPECT_FALSE(ParseLayers("a | |\na | |\n").errors.empty());
    EXPECT_FALSE(ParseLayers("a b | |\n").errors.empty());
}
