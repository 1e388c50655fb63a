// Build-time generator: turns the web front end's source files (the page shell, its stylesheet
// and its script modules) into ui/dist, with asset names carrying a content hash and the page
// shell and the modules rewritten to name them, and writes a C++ source that holds them
// Brotli-compressed; also embeds plain files as byte arrays.
//
//   embed_gen ui <index.html> <style.css> <dist dir> <out.cpp> <site> <main.js> [<module.js>...]
//   embed_gen blob <symbol> <file> <out.cpp>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_if_changed(const fs::path& path, const std::string& content) {
    std::error_code ec;
    if (fs::exists(path, ec) && read_file(path.string()) == content) return;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string hash8(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string brotli(const std::string& data) {
    size_t size = BrotliEncoderMaxCompressedSize(data.size());
    if (size == 0) size = data.size() + 1024;
    std::string out(size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               data.size(), reinterpret_cast<const uint8_t*>(data.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        throw std::runtime_error("brotli compression failed");
    out.resize(size);
    return out;
}

void append_bytes(std::ostringstream& cpp, const std::string& name, const std::string& bytes) {
    cpp << "const unsigned char " << name << "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 20 == 0) cpp << "\n    ";
        cpp << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
    }
    if (bytes.empty()) cpp << "0";
    cpp << "\n};\n";
}

size_t replace_all(std::string& text, const std::string& from, const std::string& to) {
    size_t count = 0;
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
        ++count;
    }
    return count;
}

// The page names the maker's site where its sources say @WM_SITE@.
constexpr const char* kSitePlaceholder = "@WM_SITE@";

// One of the page's script modules. Its served text names the modules it imports by their
// hashed names, and its own name carries the hash of that text: so a module is named only once
// the modules it imports are, and a change to one module renames every module that reaches it.
struct Module {
    std::string file;                  // "status.js"
    std::string served_as;             // "status"; the entry module is served as "index"
    std::string source;                // as written, with the site filled in
    std::vector<std::string> imports;  // the module files it names
    std::string text;                  // as served
    std::string name;                  // "assets/status-1a2b3c4d.js"
    enum { unnamed, naming, named } state = unnamed;
};

// An import of a sibling module: `from './x.js'`, `import './x.js'` or `import('./x.js')`.
const std::regex& import_specifier() {
    static const std::regex re(
        R"re((\bfrom\s*|\bimport\s*\(?\s*)(['"])\./([A-Za-z0-9_-]+\.js)\2)re");
    return re;
}

std::string stem_of(const std::string& file) {
    return file.substr(0, file.size() - 3);
}

void name_module(std::map<std::string, Module>& modules, Module& m,
                 std::vector<std::string>& path) {
    if (m.state == Module::named) return;
    path.push_back(m.file);
    if (m.state == Module::naming) {
        std::string cycle;
        for (auto at = std::find(path.begin(), path.end(), m.file); at != path.end(); ++at)
            cycle += (cycle.empty() ? "" : " -> ") + *at;
        throw std::runtime_error("the page's modules import each other in a cycle: " + cycle);
    }
    m.state = Module::naming;
    std::string text;
    auto last = m.source.cbegin();
    for (std::sregex_iterator it(m.source.begin(), m.source.end(), import_specifier()), end;
         it != end; ++it) {
        const std::smatch& match = *it;
        const auto dep = modules.find(match[3]);
        if (dep == modules.end())
            throw std::runtime_error(m.file + " imports ./" + match[3].str() +
                                     ", which is not one of the page's modules");
        name_module(modules, dep->second, path);
        m.imports.push_back(dep->first);
        const std::string quote = match[2];
        text.append(last, match[0].first).append(match[1].str());
        text += quote + "./" + fs::path(dep->second.name).filename().string() + quote;
        last = match[0].second;
    }
    text.append(last, m.source.cend());
    m.text = std::move(text);
    m.name = "assets/" + m.served_as + "-" + hash8(m.text) + ".js";
    m.state = Module::named;
    path.pop_back();
}

// ui <index.html> <style.css> <dist> <out.cpp> <site> <entry.js> [<module.js>...]: the page
// shell names the entry module, which is served as assets/index-{hash}.js; the other modules
// keep their own names before the hash.
int ui(const std::vector<std::string>& a) {
    std::string page = read_file(a[0]);
    const std::string style = read_file(a[1]);
    const fs::path dist = a[2];
    const std::string& out_cpp = a[3];
    const std::string& site = a[4];
    replace_all(page, kSitePlaceholder, site);

    std::vector<std::string> order;  // the module files as listed, the entry first
    std::map<std::string, Module> modules;
    for (size_t i = 5; i < a.size(); ++i) {
        Module m;
        m.file = fs::path(a[i]).filename().string();
        if (!std::regex_match(m.file, std::regex("[A-Za-z0-9_-]+\\.js")))
            throw std::runtime_error(a[i] +
                                     ": a module's file name is letters, digits, - or _ and .js");
        m.served_as = i == 5 ? "index" : stem_of(m.file);
        if (i > 5 && m.served_as == "index")
            throw std::runtime_error(a[i] + ": index is the entry module's served name");
        m.source = read_file(a[i]);
        replace_all(m.source, kSitePlaceholder, site);
        if (!modules.emplace(m.file, m).second)
            throw std::runtime_error(a[i] + ": two modules of that name");
        order.push_back(m.file);
    }
    std::vector<std::string> path;
    for (const std::string& file : order)
        name_module(modules, modules.at(file), path);
    // A module that nothing imports would be shipped and never run: a stale entry in the list.
    std::set<std::string> imported{order.front()};
    for (const auto& [file, m] : modules)
        imported.insert(m.imports.begin(), m.imports.end());
    for (const std::string& file : order)
        if (!imported.count(file))
            throw std::runtime_error(file +
                                     " is listed as a module of the page, but none imports it");

    const Module& entry = modules.at(order.front());
    const std::string css_name = "assets/index-" + hash8(style) + ".css";
    if (replace_all(page, "./" + entry.file, "./" + entry.name) == 0 ||
        replace_all(page, "./style.css", "./" + css_name) == 0) {
        std::cerr << "embed_gen: " << a[0] << " must name ./" << entry.file << " and ./style.css\n";
        return 1;
    }

    struct Entry {
        std::string key, type, content;
    };
    std::vector<Entry> entries{{"/index.html", "text/html; charset=utf-8", page}};
    for (const std::string& file : order) {
        const Module& m = modules.at(file);
        entries.push_back({"/" + m.name, "text/javascript; charset=utf-8", m.text});
    }
    entries.push_back({"/" + css_name, "text/css; charset=utf-8", style});

    std::set<std::string> built;
    for (const Entry& e : entries) {
        write_if_changed(dist / e.key.substr(1), e.content);
        built.insert(e.key.substr(1));
    }
    // ui/dist holds exactly the page's files: assets of earlier builds go.
    for (const fs::directory_entry& e : fs::directory_iterator(dist / "assets"))
        if (!built.count("assets/" + e.path().filename().string())) fs::remove_all(e.path());

    std::ostringstream cpp;
    cpp << "// Generated by embed_gen from ui/: do not edit.\n#include \"gui/shell/assets.hpp\"\n\n"
           "namespace wm::gui {\nnamespace {\n";
    for (size_t i = 0; i < entries.size(); ++i)
        append_bytes(cpp, "asset" + std::to_string(i), brotli(entries[i].content));
    cpp << "const EmbeddedAsset table[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i)
        cpp << "    {\"" << entries[i].key << "\", \"" << entries[i].type << "\", asset" << i
            << ", sizeof asset" << i << ", " << entries[i].content.size() << "},\n";
    cpp << "};\n}  // namespace\n\nstd::span<const EmbeddedAsset> embedded_assets() {\n"
           "    return table;\n}\n\n}  // namespace wm::gui\n";
    write_if_changed(out_cpp, cpp.str());
    return 0;
}

int blob(const std::vector<std::string>& a) {
    const std::string& symbol = a[0];
    const std::string bytes = read_file(a[1]);
    std::ostringstream cpp;
    cpp << "// Generated by embed_gen from " << fs::path(a[1]).filename().string()
        << ": do not edit.\n#include <cstddef>\n\nnamespace wm::gui::embedded {\n"
        << "extern const unsigned char " << symbol << "[];\nextern const size_t " << symbol
        << "_size;\n";
    append_bytes(cpp, symbol, bytes);
    cpp << "const size_t " << symbol << "_size = " << bytes.size()
        << ";\n}  // namespace wm::gui::embedded\n";
    write_if_changed(a[2], cpp.str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() >= 7 && args[0] == "ui") return ui({args.begin() + 1, args.end()});
        if (args.size() == 4 && args[0] == "blob") return blob({args.begin() + 1, args.end()});
    } catch (const std::exception& e) {
        std::cerr << "embed_gen: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: embed_gen ui <index.html> <style.css> <dist> <out.cpp> <site> <main.js> "
                 "[<module.js>...]\n"
                 "       embed_gen blob <symbol> <file> <out.cpp>\n";
    return 2;
}
