// The multipart/form-data stream reader: parts in order, content split at any read size, and
// malformed forms refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "server/multipart.h"

namespace tw::server {
namespace {

// Hands out the text `step` bytes at a time.
class TextBody : public Body {
 public:
  TextBody(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}
  Result<std::size_t> read(char* out, std::size_t n) override {
    std::size_t k = std::min({n, step_, text_.size() - pos_});
    std::memcpy(out, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void setLimit(std::uint64_t) override {}

 private:
  std::string text_;
  std::size_t step_;
  std::size_t pos_ = 0;
};

struct ReadPart {
  std::string name, filename, content;
};

Result<std::vector<ReadPart>> readAll(const std::string& body, std::size_t step) {
  TextBody in(body, step);
  MultipartReader form(in, "XyZ");
  std::vector<ReadPart> out;
  for (;;) {
    auto part = TRY(form.next());
    if (!part) return out;
    ReadPart p{part->name, part->filename, ""};
    char buf[7];  // small reads cross the delimiter often
    for (;;) {
      std::size_t n = TRY(form.read(buf, sizeof buf));
      if (n == 0) break;
      p.content.append(buf, n);
    }
    out.push_back(std::move(p));
  }
}

TEST(Multipart, BoundaryOfContentType) {
  EXPECT_EQ(MultipartReader::boundaryOf("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(MultipartReader::boundaryOf("Multipart/Form-Data; charset=x; boundary=\"a b\""), "a b");
  EXPECT_FALSE(MultipartReader::boundaryOf("application/json"));
  EXPECT_FALSE(MultipartReader::boundaryOf("multipart/form-data"));
  EXPECT_FALSE(MultipartReader::boundaryOf("multipart/form-data; boundary="));
}

TEST(Multipart, PartsInOrderAtEveryReadSize) {
  const std::string binary("a\r\n--XyY-not-quite\r\n\0\r\n--Xy", 28);
  const std::string body =
      "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"password\"\r\n\r\n"
      "pass word\r\n--XyZ  \r\ncontent-disposition: form-data; name=\"backup\"; "
      "filename=\"b.twbackup\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
      binary + "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"empty\"\r\n\r\n\r\n--XyZ--\r\n";
  for (std::size_t step : {1u, 3u, 64u, 100000u}) {
    SCOPED_TRACE(step);
    auto parts = readAll(body, step);
    ASSERT_TRUE(parts) << parts.error().message();
    ASSERT_EQ(parts->size(), 3u);
    EXPECT_EQ((*parts)[0].name, "password");
    EXPECT_EQ((*parts)[0].content, "pass word");
    EXPECT_EQ((*parts)[1].name, "backup");
    EXPECT_EQ((*parts)[1].filename, "b.twbackup");
    EXPECT_EQ((*parts)[1].content, binary);
    EXPECT_EQ((*parts)[2].name, "empty");
    EXPECT_EQ((*parts)[2].content, "");
  }
}

TEST(Multipart, MalformedFormsAreErrors) {
  const char* const bodies[] = {
      "",                                                                       // nothing
      "no boundary at all",                                                     // no delimiter
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunfinished",  // cut content
      "--XyZ\r\nContent-Disposition: form-data; name=\"a\"",                    // cut headers
      "--XyZ\r\nno colon here\r\n\r\nx\r\n--XyZ--",                             // bad header
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(readAll(body, 5));
  }
}

}  // namespace
}  // namespace tw::server
