// Tests of the file-system operations.
#include "platform/foundation/Files.h"

#include "NamedPipe.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pf = platform::foundation;
namespace files = platform::foundation::files;
namespace fs = std::filesystem;

namespace {

// Keeps the order contentsOfDirectory gives. The tests compare the whole list, so a temporary left
// behind or a changed order fails them.
std::vector<std::string> names(const fs::path& directory) {
  std::vector<std::string> out;
  for (const auto& entry : files::contentsOfDirectory(directory)) out.push_back(entry.name);
  return out;
}

// The folders come first because writeAtomically does not create a missing parent. The link is
// relative, so in a copied tree it leads to the copy's own model.mil.
void makeTree(const fs::path& root) {
  files::createDirectories(root / "weights" / "nested");
  files::writeAtomically(root / "model.mil", "program");
  files::writeAtomically(root / "weights" / "w0.bin", std::string(5000, 'w'));
  files::writeAtomically(root / "weights" / "nested" / "deep", "deep");
  fs::create_symlink("model.mil", root / "link");
}

// Catches FileError alone; another exception escapes and fails the test. When nothing is thrown,
// the failure is recorded here, and the returned `other` also differs from the kinds the callers
// expect.
template <typename F>
pf::FileErrorKind errorKindOf(F&& f) {
  try {
    f();
  } catch (const pf::FileError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no FileError thrown";
  return pf::FileErrorKind::other;
}

}  // namespace

TEST(Files, AtomicWriteReplacesContentAndLeavesNoTemporary) {
  testsupport::TempDir dir;
  const auto target = dir / "marker";
  files::writeAtomically(target, "first");
  files::writeAtomically(target, "second, longer");
  EXPECT_EQ(files::readText(target), "second, longer");
  // Empty content must leave an empty file, not keep the longer text or remove the file.
  files::writeAtomically(target, "");
  EXPECT_EQ(files::readText(target), "");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"marker"});
}

TEST(Files, AtomicWriteFailureKeepsOldContentAndNoTemporary) {
  testsupport::TempDir dir;
  files::createDirectories(dir / "occupied");
  files::writeAtomically(dir / "occupied" / "inside", "keep");
  // Renaming a file over a non-empty directory fails.
  EXPECT_THROW(files::writeAtomically(dir / "occupied", "x"), pf::FileError);
  EXPECT_EQ(files::readText(dir / "occupied" / "inside"), "keep");
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"occupied"});
  // A missing parent folder is reported, not created.
  EXPECT_EQ(errorKindOf([&] { files::writeAtomically(dir / "missing" / "f", "x"); }),
            pf::FileErrorKind::notFound);
}

// One thread reads while another replaces the file 40 times. The two contents differ in letter and
// length, so a truncated or mixed read equals neither.
TEST(Files, ReadersNeverSeeAPartialFile) {
  testsupport::TempDir dir;
  const auto target = dir / "data";
  const std::string a(300000, 'a');
  const std::string b(100000, 'b');
  files::writeAtomically(target, a);
  std::atomic<bool> done{false};
  // The reader only counts mismatches; the count is checked after the join. A FileError from
  // readText would leave the thread function and end the process, so the name must never be
  // missing between two writes.
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      const auto text = files::readText(target);
      if (text != a && text != b) bad.fetch_add(1);
    }
  });
  // Even rounds write b and odd ones a. The file starts as a, so each round changes its content.
  for (int i = 0; i < 40; ++i) files::writeAtomically(target, (i % 2) ? a : b);
  done = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"data"});
}

TEST(Files, AtomicWriteKeepsExistingPermissions) {
  testsupport::TempDir dir;
  const auto target = dir / "script";
  files::writeAtomically(target, "1");
  // Owner-only 0700 is not a mode a newly created file would normally get, so it shows that the
  // second write carried the mode over from the file it replaced.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
  files::writeAtomically(target, "2");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::owner_exec);
}

TEST(Files, ReadingRefusesWhatIsNotARegularFileAtOnceAndCapsTheSize) {
  testsupport::TempDir dir;
  foundation_test::makeNamedPipe(dir / "pipe");
  files::createDirectories(dir / "folder");
  files::writeAtomically(dir / "limit", std::string(1000, 'x'));
  // One byte over the limit used below: 1000 bytes with a maximum of 1000 are read, 1001 are
  // refused, and the same 1001 are read when no maximum is given.
  files::writeAtomically(dir / "over", std::string(1001, 'x'));
  // Reading follows links, so the link is judged by the pipe it leads to.
  fs::create_symlink("pipe", dir / "link-to-pipe");
  struct Row {
    const char* name;
    std::optional<std::uintmax_t> maxBytes;
    std::optional<pf::FileErrorKind> error;  // nothing: read
  };
  const Row rows[] = {
      {"pipe", std::nullopt, pf::FileErrorKind::notARegularFile},
      {"link-to-pipe", std::nullopt, pf::FileErrorKind::notARegularFile},
      {"folder", std::nullopt, pf::FileErrorKind::isADirectory},
      {"limit", 1000, std::nullopt},
      {"over", 1000, pf::FileErrorKind::tooLarge},
      {"over", std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::optional<pf::FileErrorKind> error;
    std::string text;
    // Opening a FIFO for reading normally blocks until a writer opens it, so the refusal must come
    // without such a wait. The error is caught inside the callback and compared after it returns.
    EXPECT_TRUE(foundation_test::returnsWithoutAWriter(dir / "pipe", [&] {
      try {
        text = files::readText(dir / row.name, row.maxBytes);
      } catch (const pf::FileError& e) {
        error = e.kind();
      }
    })) << "the read waited for a writer";
    EXPECT_EQ(error, row.error);
    if (!row.error) EXPECT_EQ(text.size(), fs::file_size(dir / row.name));
  }
  // A character device would otherwise read as an empty file.
  EXPECT_EQ(errorKindOf([] { files::readBytes("/dev/null"); }), pf::FileErrorKind::notARegularFile);
  try {
    files::readText(dir / "pipe");
  } catch (const pf::FileError& e) {
    // The message is made of the operation, the path and the reason, the same form
    // UserDefaults::saveFailure() describes.
    EXPECT_EQ(e.message(), "read " + (dir / "pipe").string() + ": not a regular file");
  }
}

TEST(Files, AtomicWriteThroughLinksReplacesTheFileTheyLeadTo) {
  testsupport::TempDir dir;
  files::createDirectories(dir / "dotfiles");
  files::createDirectories(dir / "config");
  files::writeAtomically(dir / "dotfiles" / "real.json", "old");
  ::chmod((dir / "dotfiles" / "real.json").c_str(), 0640);
  // A relative link to a relative link to the file, as dotfile managers make them.
  fs::create_symlink("../dotfiles/middle", dir / "config" / "settings.json");
  // Each relative link counts from the folder that holds it: "../dotfiles/middle" from config,
  // then "real.json" from dotfiles. Resolving the second against config would miss the file.
  fs::create_symlink("real.json", dir / "dotfiles" / "middle");
  files::writeAtomically(dir / "config" / "settings.json", "new",
                         files::SymbolicLinks::writeThrough);
  EXPECT_TRUE(fs::is_symlink(dir / "config" / "settings.json"));
  EXPECT_EQ(fs::read_symlink(dir / "config" / "settings.json"), "../dotfiles/middle");
  EXPECT_TRUE(fs::is_symlink(dir / "dotfiles" / "middle"));
  EXPECT_EQ(files::readText(dir / "dotfiles" / "real.json"), "new");
  // The mode kept is that of the file at the end of the links, set to 0640 above.
  EXPECT_EQ(fs::status(dir / "dotfiles" / "real.json").permissions() & fs::perms::all,
            fs::perms(0640));
  // Both folders are listed, since a temporary could be left beside the link or beside the real
  // file.
  EXPECT_EQ(names(dir / "config"), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(names(dir / "dotfiles"), (std::vector<std::string>{"middle", "real.json"}));

  // A dangling link: the file it names is made.
  fs::create_symlink("../dotfiles/later.json", dir / "config" / "later.json");
  files::writeAtomically(dir / "config" / "later.json", "made", files::SymbolicLinks::writeThrough);
  EXPECT_TRUE(fs::is_symlink(dir / "config" / "later.json"));
  EXPECT_EQ(files::readText(dir / "dotfiles" / "later.json"), "made");

  // What the links lead to must be a file; a loop ends.
  foundation_test::makeNamedPipe(dir / "pipe");
  fs::create_symlink("pipe", dir / "to-pipe");
  fs::create_symlink("loop-b", dir / "loop-a");
  fs::create_symlink("loop-a", dir / "loop-b");
  EXPECT_EQ(errorKindOf([&] {
              files::writeAtomically(dir / "to-pipe", "x", files::SymbolicLinks::writeThrough);
            }),
            pf::FileErrorKind::notARegularFile);
  // A rename over the pipe would have succeeded and put a regular file in its place, so the type
  // is checked as well as the error.
  EXPECT_EQ(fs::status(dir / "pipe").type(), fs::file_type::fifo);
  // Only the exception type is required for a loop; its kind is left open.
  EXPECT_THROW(files::writeAtomically(dir / "loop-a", "x", files::SymbolicLinks::writeThrough),
               pf::FileError);

  // The default still replaces the link itself.
  files::writeAtomically(dir / "config" / "settings.json", "replaced");
  // Without the third argument the new file takes the link's own name, so real.json still holds
  // the "new" written earlier through the links.
  EXPECT_FALSE(fs::is_symlink(dir / "config" / "settings.json"));
  EXPECT_EQ(files::readText(dir / "dotfiles" / "real.json"), "new");
}

TEST(Files, RecursiveCopyCopiesTreeAndRefusesExistingDestination) {
  testsupport::TempDir dir;
  makeTree(dir / "src.mlmodelc");
  files::copyItem(dir / "src.mlmodelc", dir / "copy.mlmodelc");
  EXPECT_EQ(files::readText(dir / "copy.mlmodelc" / "model.mil"), "program");
  EXPECT_EQ(files::readText(dir / "copy.mlmodelc" / "weights" / "w0.bin"), std::string(5000, 'w'));
  EXPECT_EQ(files::readText(dir / "copy.mlmodelc" / "weights" / "nested" / "deep"), "deep");
  // Links are copied as links with their text unchanged, not followed and turned into a second
  // copy of model.mil.
  EXPECT_TRUE(fs::is_symlink(dir / "copy.mlmodelc" / "link"));
  EXPECT_EQ(fs::read_symlink(dir / "copy.mlmodelc" / "link"), "model.mil");

  // A second copy onto the same name is refused, not merged into the existing tree.
  EXPECT_EQ(errorKindOf([&] { files::copyItem(dir / "src.mlmodelc", dir / "copy.mlmodelc"); }),
            pf::FileErrorKind::alreadyExists);
  EXPECT_EQ(errorKindOf([&] { files::copyItem(dir / "absent", dir / "x"); }),
            pf::FileErrorKind::notFound);
  // copyItem takes a single file as well as a folder.
  files::copyItem(dir / "src.mlmodelc" / "model.mil", dir / "single");
  EXPECT_EQ(files::readText(dir / "single"), "program");
}

TEST(Files, MoveReportsAlreadyExistsAndNeverReplaces) {
  testsupport::TempDir dir;
  struct Case {
    const char* what;
    bool sourceIsDirectory;
    bool destinationIsDirectory;
  };
  // A plain POSIX rename would silently replace an existing file or an empty folder, and would
  // fail with differing errors on the other rows. Here all four must give alreadyExists.
  const Case cases[] = {{"file onto file", false, false},
                        {"dir onto dir", true, true},
                        {"dir onto empty dir", true, true},
                        {"file onto dir", false, true}};
  int n = 0;
  for (const auto& c : cases) {
    const auto source = dir / ("s" + std::to_string(n));
    // The counter advances only here, so a case's source and destination share a number: s0 with
    // d0, then s1 with d1.
    const auto destination = dir / ("d" + std::to_string(n++));
    if (c.sourceIsDirectory) {
      makeTree(source);
    } else {
      files::writeAtomically(source, "source");
    }
    if (c.destinationIsDirectory) {
      files::createDirectories(destination);
      // Just the one case keeps its destination folder empty; the other folders get a file.
      if (std::string(c.what) != "dir onto empty dir")
        files::writeAtomically(destination / "old", "old");
    } else {
      files::writeAtomically(destination, "old");
    }
    EXPECT_EQ(errorKindOf([&] { files::moveItem(source, destination); }),
              pf::FileErrorKind::alreadyExists)
        << c.what;
    // A refused move must leave its source in place; the plain move below relies on this, as it
    // takes s1, the tree from "dir onto dir".
    EXPECT_TRUE(files::exists(source)) << c.what;
  }
  // A plain move.
  files::moveItem(dir / "s1", dir / "moved");
  EXPECT_FALSE(files::exists(dir / "s1"));
  EXPECT_EQ(files::readText(dir / "moved" / "model.mil"), "program");
  EXPECT_EQ(errorKindOf([&] { files::moveItem(dir / "gone", dir / "x"); }),
            pf::FileErrorKind::notFound);
}

TEST(Files, ReplaceSwapsDirectoriesAndFilesInOneStep) {
  testsupport::TempDir dir;
  makeTree(dir / "current");
  files::createDirectories(dir / "staged");
  files::writeAtomically(dir / "staged" / "model.mil", "new program");
  files::replaceItem(dir / "current", dir / "staged");
  EXPECT_EQ(files::readText(dir / "current" / "model.mil"), "new program");
  // The staged folder has no weights, so finding them here would mean the two trees had been
  // merged.
  EXPECT_FALSE(files::exists(dir / "current" / "weights"));
  EXPECT_FALSE(files::exists(dir / "staged"));

  files::writeAtomically(dir / "a", "A");
  files::writeAtomically(dir / "b", "B");
  files::replaceItem(dir / "a", dir / "b");
  EXPECT_EQ(files::readText(dir / "a"), "B");
  EXPECT_FALSE(files::exists(dir / "b"));

  files::writeAtomically(dir / "c", "C");
  files::replaceItem(dir / "fresh", dir / "c");  // no target: a move
  EXPECT_EQ(files::readText(dir / "fresh"), "C");
  // The full listing shows that the replaced content was not left behind under another name.
  EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"a", "current", "fresh"}));
  EXPECT_EQ(errorKindOf([&] { files::replaceItem(dir / "a", dir / "nothing"); }),
            pf::FileErrorKind::notFound);
}

TEST(Files, ListingGivesNamesKindsAndModificationDates) {
  testsupport::TempDir dir;
  files::writeAtomically(dir / "b.txt", "b");
  files::createDirectories(dir / "a.dir");
  files::writeAtomically(dir / ".hidden", "h");
  // A quarter of a second is exact both in a double and in nanoseconds, so the date can be
  // compared for equality, and a file time cut to whole seconds would fail.
  const auto old = pf::Date::fromTimeIntervalSinceReferenceDate(1000.25);
  files::setModificationDate(dir / "b.txt", old);

  const auto entries = files::contentsOfDirectory(dir.path());
  ASSERT_EQ(entries.size(), 3u);
  // Hidden names are listed too, and the order is by name: "." sorts before "a", and "a" before
  // "b".
  EXPECT_EQ(entries[0].name, ".hidden");
  EXPECT_EQ(entries[1].name, "a.dir");
  EXPECT_TRUE(entries[1].isDirectory);
  EXPECT_TRUE(entries[1].attributesReadable);
  EXPECT_EQ(entries[2].name, "b.txt");
  EXPECT_FALSE(entries[2].isDirectory);
  EXPECT_EQ(entries[2].location, dir / "b.txt");
  ASSERT_TRUE(entries[2].modificationDate);
  EXPECT_EQ(*entries[2].modificationDate, old);
  ASSERT_TRUE(entries[1].modificationDate);
  // The folder's date was not set by hand, so it must lie near the present; a minute leaves room
  // for a slow run.
  EXPECT_LT(std::abs(pf::Date::now().timeIntervalSince(*entries[1].modificationDate)), 60.0);
  EXPECT_EQ(files::modificationDate(dir / "b.txt"), old);
  // For a missing item modificationDate gives nothing, whereas listing a missing folder throws.
  EXPECT_FALSE(files::modificationDate(dir / "none"));
  EXPECT_EQ(errorKindOf([&] { files::contentsOfDirectory(dir / "none"); }),
            pf::FileErrorKind::notFound);
  EXPECT_EQ(errorKindOf([&] { files::contentsOfDirectory(dir / "b.txt"); }),
            pf::FileErrorKind::notADirectory);
}

TEST(Files, RemoveAndExists) {
  testsupport::TempDir dir;
  makeTree(dir / "tree");
  EXPECT_TRUE(files::exists(dir / "tree"));
  EXPECT_TRUE(files::isDirectory(dir / "tree"));
  EXPECT_TRUE(files::isRegularFile(dir / "tree" / "model.mil"));
  files::removeItem(dir / "tree");
  EXPECT_FALSE(files::exists(dir / "tree"));
  EXPECT_EQ(errorKindOf([&] { files::removeItem(dir / "tree"); }), pf::FileErrorKind::notFound);
  // The same missing item makes removeItem throw but removeItemIfExists answer false.
  EXPECT_FALSE(files::removeItemIfExists(dir / "tree"));
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // The link's target does not exist. exists() must look at the link itself, unlike
  // std::filesystem::exists, which follows it.
  EXPECT_TRUE(files::exists(dir / "dangling"));
  EXPECT_TRUE(files::removeItemIfExists(dir / "dangling"));
}

TEST(Files, MappedFileIsReadOnlyViewOfContent) {
  testsupport::TempDir dir;
  std::string content(10000, '\0');
  // Multiplying by 7 and keeping the low byte runs through all 256 values, zero included: index 37
  // gives 259, stored as 3. Content cut at a zero byte or shifted by one would not match.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  files::writeAtomically(dir / "blob", content);
  auto mapped = pf::MappedFile::open(dir / "blob");
  ASSERT_TRUE(mapped.isOpen());
  ASSERT_EQ(mapped.size(), content.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mapped.data()), mapped.size()), content);
  pf::MappedFile moved = std::move(mapped);
  // Moving hands the mapping over, and the source must report itself closed, so that the view has
  // one owner.
  EXPECT_FALSE(mapped.isOpen());
  EXPECT_EQ(moved.bytes().size(), content.size());

  files::writeAtomically(dir / "empty", "");
  // mmap refuses a length of zero, so an empty file needs its own path; it must open with size 0
  // instead of failing.
  EXPECT_EQ(pf::MappedFile::open(dir / "empty").size(), 0u);
  EXPECT_EQ(errorKindOf([&] { pf::MappedFile::open(dir / "absent"); }),
            pf::FileErrorKind::notFound);
  EXPECT_EQ(errorKindOf([&] { pf::MappedFile::open(dir.path()); }),
            pf::FileErrorKind::isADirectory);
}
