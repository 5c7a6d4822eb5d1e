// Documents built to break a walk that cuts records into slices: records of
// every shape (pretty records, strings holding a line feed and "{" where a
// slice may begin in the middle of a record, several records on one line,
// scalars), elements whose opening deeper objects repeat, paths that keep
// appearing late (for a path cap reached inside a slice), arrays whose
// elements are arrays, strings, numbers, literals or of mixed kinds, and
// syntax errors late in the document.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct RecordDocument {
    std::string text;
    bool lines;  // JSON Lines; otherwise one array
};

// `json` (valid, or broken only outside its strings) with every element
// and member on a line of its own, indented by two spaces a level.
inline std::string pretty_printed(const std::string& json) {
    std::string out;
    std::size_t depth = 0;
    auto line = [&] { out += "\n" + std::string(2 * depth, ' '); };
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char b = json[i];
        if (b == '"') {
            const std::size_t from = i;
            for (++i; i < json.size() && json[i] != '"'; ++i)
                if (json[i] == '\\') ++i;
            out.append(json, from, i + 1 - from);
        } else if (b == '[' || b == '{') {
            out += b;
            const char close = b == '[' ? ']' : '}';
            if (i + 1 < json.size() && json[i + 1] == close) {
                out += json[++i];
                continue;
            }
            ++depth;
            line();
        } else if (b == ']' || b == '}') {
            if (depth > 0) --depth;
            line();
            out += b;
        } else if (b == ',') {
            out += b;
            line();
        } else if (b == ':') {
            out += ": ";
        } else {
            out += b;
        }
    }
    return out;
}

// Arrays whose elements are not objects, built to make the guesses at where
// an element starts go wrong: arrays of rows with deeper arrays in them, of
// strings that end in a comma or hold ",\"", ",[", ",1" or ",true", of
// numbers, of literals, and of every kind at once; minified, with a space
// after each comma, and pretty; and each with a fault late in it.
inline std::vector<std::string> element_documents() {
    const char* const odd_strings[] = {
        "a,", "x,\\\"y", "e,[f", ",\\\"g\\\"", "1,5", ", ", ",true", "x\\\\", "q,[1],[2", "",
    };
    auto join = [](const std::vector<std::string>& elements, const char* sep) {
        std::string a = "[";
        for (std::size_t k = 0; k < elements.size(); ++k) a += (k ? sep : "") + elements[k];
        return a + "]";
    };
    std::vector<std::string> rows, deep, strings, numbers, literals, mixed;
    for (int r = 0; r < 160; ++r) {
        const std::string n = std::to_string(r);
        const std::string odd = std::string("\"") + odd_strings[r % 10] + "\"";
        const std::string text = "\"x" + n + std::string(r % 7 * 9, 'q') + "\"";
        switch (r % 4) {
            case 0: rows.push_back("[" + n + "," + odd + ",true]"); break;
            case 1: rows.push_back("[" + n + ",[1,[2," + odd + "]],{\"k\":[" + n + ",\"x\"]}]"); break;
            case 2: rows.push_back("[" + n + "," + text + ",null,[],[[" + n + "]]]"); break;
            default: rows.push_back("[[" + odd + "],[-" + n + ".5e1]," + text + "]");
        }
        deep.push_back("[[" + n + "," + odd + "],[[" + text + "],[]]]");
        strings.push_back(r % 3 ? odd : text);
        numbers.push_back(r % 5 == 4 ? "-0.5e-3" : std::to_string(r * 977 % 1000 - 300));
        literals.push_back(r % 3 == 0 ? "true" : r % 3 == 1 ? "null" : "false");
        switch (r % 6) {
            case 0: mixed.push_back(odd); break;
            case 1: mixed.push_back(n); break;
            case 2: mixed.push_back("{\"x\":" + odd + ",\"y\":[" + n + "]}"); break;
            case 3: mixed.push_back(r % 4 ? "false" : "null"); break;
            case 4: mixed.push_back("[" + odd + "," + text + "]"); break;
            default: mixed.push_back(text);
        }
    }
    std::vector<std::string> docs;
    for (const auto* elements : {&rows, &deep, &strings, &numbers, &literals, &mixed}) {
        const std::string minified = join(*elements, ",");
        docs.push_back(minified);
        docs.push_back(join(*elements, ", "));
        docs.push_back(pretty_printed(minified));
    }
    // Faults late in them, after element 130: a missing comma, a bad
    // literal, a comma before the end, a bracket of the wrong kind, an
    // unclosed string, a cut end.
    auto late = [](std::vector<std::string> elements, const char* fault) {
        elements[130] += fault;
        return elements;
    };
    docs.push_back(join(late(rows, " [1]"), ","));
    docs.push_back(pretty_printed(join(late(strings, ",tru"), ",")));
    docs.push_back(join(late(numbers, ",]"), ","));
    docs.push_back(join(late(deep, ",[1}"), ","));
    docs.push_back(join(late(mixed, ",\"x"), ", "));
    const std::string literals_array = join(literals, ",");
    docs.push_back(literals_array.substr(0, literals_array.size() * 5 / 6));
    return docs;
}

inline std::vector<RecordDocument> record_documents() {
    unsigned seed = 3;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    std::string doc;
    std::vector<std::string> elements;
    for (int r = 0; r < 120; ++r) {
        std::string e;
        switch (next() % 8) {
            case 0: e = "{\n\"id\": " + std::to_string(r) + ",\n\"tag\": \"Xa\"\n}"; break;
            case 1: e = "{\"s\":\"line\n{\\\"x\\\":1}\",\"k\":[1,\"xb\",{\"x\":null}]}"; break;
            case 2: e = std::to_string(r) + " \"x" + std::to_string(r) + "\" true"; break;
            case 3: e = "\n  \n[\"ax\", {\"deep\": {\"x\": \"Y\"}}]"; break;
            default:
                e = "{\"id\":" + std::to_string(r) + ",\"name\":\"n" + std::to_string(next() % 50) +
                    "\",\"x\":{\"v\":\"" + std::string(next() % 90, 'q') + "\"}}";
        }
        doc += e + "\n";
        elements.push_back(e.find(" true") != std::string::npos ? "\"x" + std::to_string(r) + "\"" : e);
    }
    std::string broken = doc;
    broken.insert(broken.size() * 4 / 5, "{\"a\":,}\n");
    // Nearly every line starts inside a string.
    std::string trap;
    for (int r = 0; r < 60; ++r) trap += "{\"s\":\"\n{\\\"x\\\": 1}\n[\\\"x\\\"\n{\",\"x\":\"y\"}\n";
    // One array: minified, pretty, with deeper objects opening as its
    // elements do, and with faults after most of it.
    elements.insert(elements.begin(), "{\"id\":-1,\"x\":\"first\"}");  // the elements' usual opening
    auto join = [&](const std::string& sep) {
        std::string a = "[";
        for (std::size_t k = 0; k < elements.size(); ++k) a += (k ? sep : "") + elements[k];
        return a + "]";
    };
    const std::string array = join(",");
    const std::string pretty = "\n" + join(",\n  ") + "\n";
    std::string nested = "[";
    for (int r = 0; r < 150; ++r)
        nested +=
            std::string(r ? "," : "") + "{\"id\":" + std::to_string(r) + ",\"x\":[{\"id\":1,\"x\":2},{\"id\":3}]}";
    nested += "]";
    // New paths all along, repeated ones between them, and values that make
    // more than three distinct examples.
    std::string wide = "[";
    for (int r = 0; r < 200; ++r)
        wide += std::string(r ? "," : "") + "{\"id\":" + std::to_string(r % 7) + ",\"k" + std::to_string(r % 41) +
                "\":{\"v" + std::to_string(r % 13) + "\":[" + std::to_string(r % 5) + ",\"e" + std::to_string(r % 9) +
                "\"]}}";
    wide += "]";
    const std::size_t late = array.rfind(",", array.size() * 4 / 5);
    std::string no_comma = array;
    no_comma[late] = ' ';
    std::vector<RecordDocument> docs = {{doc, true}, {broken, true}, {trap, true}};
    for (const std::string& a : {array, pretty, nested, wide, no_comma, array + " x", array + "[]",
                                 array.substr(0, array.size() - 1), array.substr(0, array.size() - 1) + ",]"})
        docs.push_back({a, false});
    for (std::string& a : element_documents()) docs.push_back({std::move(a), false});
    return docs;
}

// The arrays above inside wrapper objects (`{"meta":...,"data":[...]}`),
// whose array of records a walk may take in slices while it walks the rest
// in turn: members before and after the array (one repeated across it),
// minified and pretty, an empty array and a short one of scalars before it,
// a second array after it (so that it does not close at the last "]"), a key
// written with escapes, the records' own keys as the wrapper's, a scalar
// record late in the array, the arrays' own faults (a missing comma, an array
// cut short) and faults late in the array and after it.
inline std::vector<std::string> wrapped_record_documents() {
    const std::vector<RecordDocument> docs = record_documents();
    std::vector<std::string> out;
    // The arrays of records, before those of other elements.
    const std::size_t records = docs.size() - element_documents().size();
    for (std::size_t k = 0; k < records; ++k)
        if (!docs[k].lines) out.push_back("{\"meta\":{\"id\":\"x\",\"n\":1},\"data\":" + docs[k].text + "}");
    const std::string& array = docs[3].text;
    const std::string& pretty = docs[4].text;
    const std::string& nested = docs[5].text;
    out.push_back("\xEF\xBB\xBF{\n  \"meta\": {\"n\": 1},\n  \"tags\": [\"x\", 1],\n  \"data\": " + pretty +
                  ",\n  \"k\": \"x\",\n  \"n\": {\"x\": \"y\"}\n}\n");
    out.push_back("{\"k\":\"x\",\"empty\":[],\"ids\":[1,\"x\"],\"data\":" + array + ",\"k\":\"x\"}");
    out.push_back("{\"data\":" + array + ",\"more\":" + nested + ",\"n\":{\"x\":[\"y\"]}}");
    out.push_back("{\"d\\\"at\\u0061 x\":" + array + "}");
    // Records that hold the wrapper's key, and a match late in a scalar
    // record, which falls to the wrapper.
    out.push_back("{\"k\":" + array + ",\"n\":1}");
    out.push_back("{\"data\":" + nested.substr(0, nested.size() - 1) + ",\"x late\"]}");
    out.push_back("{\"data\":" + array + ",\"z\":tru}");
    out.push_back("{\"data\":" + array + "} {\"x\":1}");
    const std::size_t late = array.rfind("{\"id\":", array.size() * 5 / 6);
    for (const char* fault : {"{\"id\":tru},", "{\"id\":[1}},", "}"}) {
        std::string bad = array;
        bad.insert(late, fault);
        out.push_back("{\"meta\":1,\"data\":" + bad + ",\"x\":2}");
    }
    return out;
}

// One array of at least `bytes` bytes, of records of several shapes
// (pretty ones, ones whose opening differs from the first's, long strings),
// for walks whose slices span many pages.
inline std::string large_record_array(std::size_t bytes) {
    std::string a = "[";
    for (unsigned r = 0; a.size() < bytes; ++r) {
        if (r) a += ",";
        const std::string n = std::to_string(r);
        switch (r % 4) {
            case 0: a += "{\"id\":" + n + ",\"x\":\"" + std::string(r % 300, 'q') + "\"}"; break;
            case 1: a += "{\n  \"id\": " + n + ",\n  \"tag\": [1, {\"x\": null}]\n}"; break;
            case 2: a += "{\"s\":\"a,{\\\"id\\\":1}\",\"k" + std::to_string(r % 17) + "\":true}"; break;
            default: a += "{\"id\":" + n + ",\"v\":[" + n + ",{\"w\":\"" + n + "\"}]}";
        }
    }
    return a + "]";
}

// One array of at least `bytes` bytes of rows (arrays of scalars, with
// strings that hold commas and quotes, and a deeper array last), for walks
// of arrays of arrays whose slices span many pages.
inline std::string large_row_array(std::size_t bytes) {
    std::string a = "[";
    for (unsigned r = 0; a.size() < bytes; ++r) {
        const std::string n = std::to_string(r);
        a += (r ? ",[" : "[") + n + ",\"q" + std::string(r % 23, 'q') + ",\\\"x" + std::to_string(r % 17) + "\",\"k" +
             std::to_string(r % 11) + ",\"," + (r % 3 ? "true" : "null") + ",-" + n + ".5,[" + std::to_string(r % 7) +
             ",\"w" + std::to_string(r % 13) + "\"]]";
    }
    return a + "]";
}

// The (threads, bytes per slice) a sliced walk is tried with: small slices
// that cut most records, and a few larger.
inline const std::vector<std::pair<unsigned, std::size_t>> kSliceWays = {{3, 250}, {8, 600}, {2, 3000}};

}  // namespace test_support
