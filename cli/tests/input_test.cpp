/*
 * Checks the two ways an input file is brought into memory, open_mapped_file and load_input_file.
 * Both must yield the same text. An empty file must give an empty document, and a missing path or
 * a directory must report the system's error text followed by its number. A named pipe must be
 * read to its end. load_input_file reads a small file whole, with a null file_map(), and maps a
 * file of kMapFromBytes or more; the tests tell the two apart only by whether file_map() is null.
 */
#include "cli/input.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "e2e_harness.hpp"

namespace cli {
namespace {

TEST(Loaders, ReadTheSameBytes) {
    e2e::TempDir dir;
    const std::string content = "{\"a\":[1,2,3]}\n";
    const std::string path = dir.write("doc.json", content);
    auto mapped = open_mapped_file(path);
    ASSERT_TRUE(mapped.ok());
    // For the mapped loader the text view begins at the mapping itself, so its data pointer must
    // equal file_map().
    EXPECT_EQ(mapped.value().file_map(), mapped.value().text().data());
    EXPECT_EQ(mapped.value().text(), content);
    auto loaded = load_input_file(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value().file_map(), nullptr);  // a small file is read whole
    EXPECT_EQ(loaded.value().text(), content);
}

// A large file is mapped rather than copied into the process's own memory.
TEST(Loaders, ALargeFileIsMapped) {
    e2e::TempDir dir;
    // The sizes are one byte under the threshold and exactly at it, so the boundary is fixed on
    // both sides. '[' plus size - 2 spaces plus ']' is exactly size bytes and still a valid empty
    // array.
    for (const std::uint64_t size : {kMapFromBytes - 1, kMapFromBytes}) {
        const std::string content = "[" + std::string(size - 2, ' ') + "]";
        auto loaded = load_input_file(dir.write("doc.json", content));
        ASSERT_TRUE(loaded.ok());
        EXPECT_EQ(loaded.value().file_map() != nullptr, size >= kMapFromBytes) << size;
        EXPECT_EQ(loaded.value().text(), content);
    }
}

TEST(Loaders, EmptyFileIsAnEmptyDocument) {
    e2e::TempDir dir;
    const std::string path = dir.write("empty.json", "");
    auto mapped = open_mapped_file(path);
    ASSERT_TRUE(mapped.ok());
    EXPECT_TRUE(mapped.value().bytes().empty());
    auto loaded = load_input_file(path);
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE(loaded.value().bytes().empty());
}

TEST(Loaders, ReportTheSystemError) {
    e2e::TempDir dir;
    // Both loaders go through the same two failures and must word them identically.
    for (auto* load : {&open_mapped_file, &load_input_file}) {
        auto missing = load(dir.path() + "/nope.json");
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
        auto directory = load(dir.path());
        ASSERT_FALSE(directory.ok());
        EXPECT_EQ(directory.error().message(), "Is a directory (os error 21)");
    }
}

TEST(Loaders, PipeIsReadToItsEnd) {
    e2e::TempDir dir;
    const std::string fifo = dir.path() + "/pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string content(100000, 'x');
    // The writer gets its own thread because opening a FIFO for writing blocks until a reader
    // opens it. It is joined only after the load: joining first would wait on an open that needs
    // this thread's reader.
    std::thread writer([&] {
        FILE* f = std::fopen(fifo.c_str(), "w");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    });
    auto in = open_mapped_file(fifo);
    writer.join();
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(in.value().text(), content);
}

}  // namespace
}  // namespace cli
