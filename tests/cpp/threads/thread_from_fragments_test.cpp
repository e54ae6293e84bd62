/*
 * Tests ThreadFromFragments, which turns raw role-and-fragment turns into a StringThread, and the
 * image file reader it relies on. Text and image parts are small dicts. build runs a builder for
 * one advance and treats a request for a web image as failure, so it suits inputs with only text,
 * data URLs and local files. Web images are driven by hand: each advance yields the next URL in
 * order, supply_web_image hands back bytes or an error, and a final advance gives the thread. The
 * file-reading checks work in a temporary directory that is removed on destruction.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "codec/base64.hpp"
#include "protocol/image_helpers.hpp"
#include "threads/thread_from_fragments.hpp"

using namespace solvane;
using namespace solvane::threads;

namespace {

// Resolves a fixture in the images folder of the test data directory.
std::string data_file(const std::string& name) { return std::string(SOLVANE_TEST_DATA_DIR) + "/images/" + name; }

std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // Reads the whole file as raw bytes through stream buffer iterators, with no text translation.
  return {std::istreambuf_iterator<char>(f), {}};
}

ContentPartDict text_part(std::string text) { return {{"type", "text"}, {"text", std::move(text)}}; }
ContentPartDict image_part(std::string url) { return {{"type", "image"}, {"url", std::move(url)}}; }

// The media type can disagree with the bytes: the layout test labels PNG bytes as image/jpeg and
// still expects an Rgb8 image, so decoding goes by content.
std::string png_data_url(const std::string& media = "image/png") {
  return "data:" + media + ";base64," + codec::base64_encode(file_bytes(data_file("rgb8.png")));
}

// Runs a build that needs no download to its end.
Result<StringThread, std::string> build(std::vector<RawTurn> raw) {
  ThreadFromFragments builder(std::move(raw));
  // One advance suffices when there are no web images; any other kind of step means the builder
  // asked for a download.
  auto step = builder.advance();
  if (!step) return Err{step.error()};
  if (!std::holds_alternative<StringThread>(*step)) return Err{std::string("asked for a download")};
  return std::get<StringThread>(std::move(*step));
}

class TempDir {
 public:
  // The directory is named by process id, so separate test processes don't collide; within one
  // process every TempDir shares the same path.
  TempDir() : path_(std::filesystem::temp_directory_path() / ("solvane-threads-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  // Removes the directory and everything created in it, such as the FIFO and the small file.
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace

TEST(ThreadFromFragments, TextTurnsAndTheirWeights) {
  auto t = build({{"user", {text_part("a"), text_part("b")}}, {"assistant", {text_part("c")}}, {"tool", {}}});
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(turns_to_text_pairs(t->turns), (std::vector<TextPair>{{"user", "ab"}, {"assistant", "c"}, {"tool", ""}}));
  // Every turn but the last gets multiplier 0, and the last gets PerToken 1.0, even a tool turn
  // with no content.
  EXPECT_EQ(t->turns[0].second.mult, 0.0f);
  EXPECT_EQ(t->turns[1].second.mult, 0.0f);
  EXPECT_EQ(t->turns[2].second, (TurnWeight{TurnWeightEnum::PerToken, 1.0f}));
  // An empty list of raw turns gives an empty thread.
  EXPECT_TRUE(build({})->turns.empty());
  // Keys beyond the ones a type needs are ignored.
  EXPECT_TRUE(build({{"user", {{{"type", "text"}, {"text", "a"}, {"url", "x"}}}}}).ok());
}

TEST(ThreadFromFragments, ErrorTexts) {
  const struct {
    ContentPartDict part;
    std::string message;
  } cases[] = {
      {{{"text", "a"}}, "type field is required"},
      {{{"type", "text"}}, "text field is required"},
      {{{"type", "image"}}, "url field is required"},
      {{{"type", "Text"}, {"text", "a"}}, "invalid fragment type: Text"},
      {image_part("data:image/png;base64"),
       "error embedding image: Format error decoding `Unknown`: Invalid data URL format: missing comma separator."},
      {image_part("data:image/png;base64,Zm9"), "error embedding image: Format error decoding `Unknown`: Invalid padding"},
      // Only the exact prefix makes a data URL; this one is a (missing) file.
      {image_part("Data:image/png;base64,Zm9v"), "error embedding image: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // The failing part comes second and in the second turn: nothing is returned.
    auto t = build({{"user", {text_part("ok")}}, {"user", {text_part("ok"), c.part}}});
    ASSERT_FALSE(t.ok()) << c.message;
    EXPECT_EQ(t.error(), c.message);
  }
}

TEST(ThreadFromFragments, ImagesFromDataUrlsAndFilesKeepTheirLayout) {
  auto t = build({{"user",
                   {image_part(png_data_url("image/jpeg")), image_part(data_file("gray8.png")),
                    image_part(data_file("rgb.hdr"))}}});
  ASSERT_TRUE(t.ok()) << t.error();
  const auto& content = t->turns[0].first.content;
  ASSERT_EQ(content.size(), 3u);
  // Local images keep their own layout: the gray PNG stays Gray8 and the HDR file becomes Rgb32F,
  // unlike web images, which are held to 8-bit RGB or RGBA.
  EXPECT_EQ(std::get<TurnContentFragment::Image>(content[0].value).value.layout(), protocol::PixelLayout::Rgb8);
  EXPECT_EQ(std::get<TurnContentFragment::Image>(content[1].value).value.layout(), protocol::PixelLayout::Gray8);
  EXPECT_EQ(std::get<TurnContentFragment::Image>(content[2].value).value.layout(), protocol::PixelLayout::Rgb32F);
}

TEST(ThreadFromFragments, WebImagesAreAskedForInOrder) {
  ThreadFromFragments builder({{"user", {text_part("a"), image_part("http://127.0.0.1:9/x.png"), text_part("b")}},
                               {"assistant", {image_part("https://127.0.0.1:9/y.png")}}});
  // The first advance stops at the first web image, passing over the text part before it.
  auto first = builder.advance();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(std::get<ThreadFromFragments::NeedsWebImage>(*first).url, "http://127.0.0.1:9/x.png");
  // supply_web_image answers the pending request, and the next advance resumes after that image.
  ASSERT_TRUE(builder.supply_web_image(file_bytes(data_file("rgb8.png"))).ok());
  auto second = builder.advance();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(std::get<ThreadFromFragments::NeedsWebImage>(*second).url, "https://127.0.0.1:9/y.png");
  ASSERT_TRUE(builder.supply_web_image(file_bytes(data_file("rgba8.png"))).ok());
  auto done = builder.advance();
  ASSERT_TRUE(done.ok());
  const StringThread& t = std::get<StringThread>(*done);
  // In text pairs each image renders as the <|image|> marker, joined to the text with no
  // separator.
  EXPECT_EQ(turns_to_text_pairs(t.turns), (std::vector<TextPair>{{"user", "a<|image|>b"}, {"assistant", "<|image|>"}}));
}

TEST(ThreadFromFragments, WebImageFailures) {
  ThreadFromFragments builder({{"user", {image_part("http://127.0.0.1:9/x.png")}}});
  ASSERT_TRUE(builder.advance().ok());
  // A download error gets the same "error embedding image: " prefix as any decoding error.
  EXPECT_EQ(builder.supply_web_image(Err{std::string("the server answered with HTTP status 404")}).error(),
            "error embedding image: the server answered with HTTP status 404");
  // An error page is decoded like any body, and fails as an image.
  const std::string html = "<html>not found</html>";
  EXPECT_EQ(image_from_web_body({html.begin(), html.end()}).error(),
            "error embedding image: The image format could not be determined");
  // The wire carries only 8-bit RGB and RGBA, and web images are held to that at once.
  auto gray = image_from_web_body(file_bytes(data_file("gray8.png")));
  // Gray8 bytes fail for a web image even though the same file decoded as a local image above.
  ASSERT_FALSE(gray.ok());
  EXPECT_TRUE(gray.error().starts_with("error embedding image: ")) << gray.error();
  EXPECT_TRUE(image_from_web_body(file_bytes(data_file("rgba8.png"))).ok());
}

TEST(ImageFiles, OnlyRegularFilesWithinTheSizeBound) {
  TempDir dir;
  // A named pipe, the directory itself and a character device all fail the regular-file check.
  const std::string fifo = dir.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Assumes the read fails and returns its display text; the bound defaults to the protocol's
  // decoded-byte limit.
  const auto error_of = [](const std::string& path, std::uint64_t max = protocol::kMaxDecodedBytes) {
    return protocol::read_image_file(path, max).error().display_text();
  };
  EXPECT_EQ(error_of(fifo), "not a regular file");  // returns at once: nobody writes to it
  // A file name of "" names the temporary directory itself.
  EXPECT_EQ(error_of(dir.file("")), "not a regular file");
  EXPECT_EQ(error_of("/dev/zero"), "not a regular file");
  EXPECT_EQ(error_of(dir.file("missing")), "No such file or directory (os error 2)");

  const std::string small = dir.file("small");
  std::ofstream(small, std::ios::binary) << "0123456789";
  // The size bound is inclusive: 10 bytes pass a bound of 10 and fail a bound of 9.
  EXPECT_EQ(protocol::read_image_file(small, 10)->size(), 10u);
  EXPECT_EQ(error_of(small, 9), "file is larger than 9 bytes");

  // The system would read "small\0.txt" as "small", which opens; the path named no such file.
  using namespace std::string_literals;
  EXPECT_EQ(error_of(small + "\0.txt"s), "path contains a NUL byte");
  // Even a NUL at the very end is refused.
  EXPECT_EQ(error_of(small + "\0"s), "path contains a NUL byte");
  // Without the NUL, the full name is looked up and no such file exists.
  EXPECT_EQ(error_of(small + ".txt"), "No such file or directory (os error 2)");
}
