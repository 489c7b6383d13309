// The age v1 passphrase format: round trips, every refusal, and interoperability with the `age`
// command both ways (driven through a pseudo-terminal, since it reads passphrases only from one).
#include "base/age.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../../support/temp_dir.h"

namespace tw::age {
namespace {

constexpr int kTestWorkFactor = 10;  // the format allows any; 18 is tested where it matters
const std::string kPassword = "correct horse battery";

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Encrypts `plain`, writing it in pieces of `piece` bytes.
std::string encrypt(std::string_view plain, std::string_view password = kPassword,
                    int workFactor = kTestWorkFactor, std::size_t piece = 1000) {
  std::string out;
  auto enc = Encryptor::begin(
      password,
      [&](std::span<const std::uint8_t> b) {
        out.append(reinterpret_cast<const char*>(b.data()), b.size());
        return ok();
      },
      workFactor);
  EXPECT_TRUE(enc) << enc.error().message();
  if (!enc) return {};
  for (std::size_t i = 0; i < plain.size(); i += piece) {
    EXPECT_TRUE((*enc)->write(bytes(plain.substr(i, piece))));
  }
  EXPECT_TRUE((*enc)->finish());
  return out;
}

// Decrypts `file`, handing the source at most `feed` bytes per call and reading `piece` at a time.
Result<std::string> decrypt(const std::string& file, std::string_view password = kPassword,
                            std::size_t feed = 777, std::size_t piece = 5000) {
  std::size_t pos = 0;
  Source src = [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    std::size_t n = std::min({buf.size(), feed, file.size() - pos});
    std::memcpy(buf.data(), file.data() + pos, n);
    pos += n;
    return n;
  };
  auto dec = TRY(Decryptor::open(src, password));
  std::string out;
  std::vector<std::uint8_t> buf(piece);
  for (;;) {
    std::size_t n = TRY(dec->read(buf));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

TEST(Age, RoundTripsEverySizeAroundChunkBoundaries) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kChunkSize - 1, kChunkSize,
                           kChunkSize + 1, 3 * kChunkSize, 3 * kChunkSize + 17}) {
    SCOPED_TRACE(size);
    std::string plain = pattern(size);
    std::string file = encrypt(plain);
    // Header, 16-byte nonce, one tag per chunk (at least one chunk, a full last one included).
    std::size_t chunks = size == 0 ? 1 : (size + kChunkSize - 1) / kChunkSize;
    std::size_t header = file.find("\n---");
    ASSERT_NE(header, std::string::npos);
    header = file.find('\n', header + 1) + 1;
    EXPECT_EQ(file.size(), header + 16 + size + 16 * chunks);
    auto back = decrypt(file);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
}

TEST(Age, EncryptsWithWorkFactor18ByDefault) {
  std::string file;
  auto enc = Encryptor::begin("eight chars", [&](std::span<const std::uint8_t> b) {
    file.append(reinterpret_cast<const char*>(b.data()), b.size());
    return ok();
  });
  ASSERT_TRUE(enc) << enc.error().message();
  ASSERT_TRUE((*enc)->write(bytes("x")));
  ASSERT_TRUE((*enc)->finish());
  std::size_t line = file.find('\n') + 1;
  std::string stanza = file.substr(line, file.find('\n', line) - line);
  EXPECT_TRUE(stanza.starts_with("-> scrypt ")) << stanza;
  EXPECT_TRUE(stanza.ends_with(" 18")) << stanza;
  auto back = decrypt(file, "eight chars");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "x");
}

// Replaces the first `from` in the header with `to`.
std::string editHeader(std::string file, const std::string& from, const std::string& to) {
  std::size_t at = file.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) file.replace(at, from.size(), to);
  return file;
}

TEST(Age, RefusesDamagedForeignAndWrongInputs) {
  const std::string plain = pattern(2 * kChunkSize + 100);
  const std::string good = encrypt(plain);
  const std::size_t headerEnd = good.find('\n', good.find("\n---") + 1) + 1;
  const std::size_t stanzaAt = good.find("-> scrypt ");
  const std::string stanzaLine = good.substr(stanzaAt, good.find('\n', stanzaAt) - stanzaAt);
  const std::string salt = stanzaLine.substr(10, 22);
  auto flip = [&](std::size_t at) {
    std::string f = good;
    f[at] = static_cast<char>(f[at] ^ 0x01);
    return f;
  };
  // Another valid Base64 character in place of the one at `at`.
  auto swap = [&](std::size_t at) {
    std::string f = good;
    f[at] = f[at] == 'A' ? 'B' : 'A';
    return f;
  };
  const std::string tooLongArg = "-> scrypt " + salt + " 10 " + std::string(2000, 'a');
  std::string manyStanzas;
  for (int i = 0; i < 400; ++i) manyStanzas += "-> grease x\n" + std::string(43, 'A') + "\n";

  struct Case {
    const char* name;
    std::string file;
    std::string password;
    const char* detail;
  };
  const std::vector<Case> cases = {
      {"wrong password", good, "another password", "incorrect passphrase"},
      {"work factor 19", editHeader(good, " 10\n", " 19\n"), kPassword, "work factor too high"},
      {"work factor with a leading zero", editHeader(good, " 10\n", " 010\n"), kPassword,
       "malformed scrypt work factor"},
      {"empty file", "", kPassword, "header ends early"},
      {"not an age file", "hello\n" + good.substr(good.find('\n') + 1), kPassword,
       "not an age file"},
      {"flipped byte in the intro", flip(3), kPassword, "not an age file"},
      {"changed salt", swap(stanzaAt + 12), kPassword, "incorrect passphrase"},
      {"changed wrapped key", swap(stanzaAt + stanzaLine.size() + 5), kPassword,
       "incorrect passphrase"},
      {"changed MAC", swap(headerEnd - 10), kPassword, "header MAC mismatch"},
      {"padded base64 in the MAC",
       editHeader(good, good.substr(headerEnd - 44, 44), good.substr(headerEnd - 44, 43) + "=\n"),
       kPassword, "malformed header MAC"},
      {"flipped byte in the nonce", flip(headerEnd + 3), kPassword, "payload damaged"},
      {"flipped byte in the first chunk", flip(headerEnd + 16 + 10), kPassword, "payload damaged"},
      {"flipped byte in the last chunk", flip(good.size() - 20), kPassword, "payload damaged"},
      {"flipped byte in the last tag", flip(good.size() - 1), kPassword, "payload damaged"},
      {"last byte cut", good.substr(0, good.size() - 1), kPassword, "payload damaged"},
      {"last chunk cut off", good.substr(0, headerEnd + 16 + 2 * (kChunkSize + 16)), kPassword,
       "payload damaged"},
      {"payload cut inside the nonce", good.substr(0, headerEnd + 8), kPassword,
       "payload nonce missing"},
      {"byte appended", good + "x", kPassword, "payload damaged"},
      {"header line over the limit", editHeader(good, stanzaLine, tooLongArg), kPassword,
       "header line too long"},
      {"header over the limit", editHeader(good, "-> scrypt", manyStanzas + "-> scrypt"), kPassword,
       "header too long"},
      {"a second stanza", editHeader(good, "-> scrypt", "-> x25519 abc\n\n-> scrypt"), kPassword,
       "not a passphrase-encrypted file"},
      {"another recipient type", editHeader(good, "-> scrypt", "-> x25519"), kPassword,
       "not a passphrase-encrypted file"},
      {"an empty argument", editHeader(good, "-> scrypt ", "-> scrypt  "), kPassword,
       "empty stanza argument"},
      {"a short salt", editHeader(good, salt, salt.substr(0, 20)), kPassword,
       "malformed scrypt salt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decrypt(c.file, c.password);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrDecrypt)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.detail), std::string::npos) << r.error().message();
  }
}

TEST(Age, NoPlaintextOfADamagedChunkIsHandedOut) {
  std::string file = encrypt(pattern(kChunkSize + 10));
  file[file.size() - 5] ^= 0x40;  // damage the last chunk only
  std::size_t pos = 0;
  auto dec = Decryptor::open(
      [&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
        std::size_t n = std::min(buf.size(), file.size() - pos);
        std::memcpy(buf.data(), file.data() + pos, n);
        pos += n;
        return n;
      },
      kPassword);
  ASSERT_TRUE(dec);
  std::vector<std::uint8_t> buf(kChunkSize * 2);
  std::size_t total = 0;
  Result<std::size_t> r;
  while ((r = (*dec)->read(buf)) && *r > 0) total += *r;
  ASSERT_FALSE(r);
  EXPECT_EQ(total, kChunkSize);  // the first chunk only
}

// ---- the `age` command ----

// Runs `age` with `args` on a pseudo-terminal, answering every passphrase prompt with
// `password`; returns the exit status.
int runAge(const std::vector<std::string>& args, const std::string& password,
           std::string* terminal) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return -1;
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("age"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("age", argv.data());
    ::_exit(127);
  }
  std::string seen;
  std::size_t answered = 0;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO once the child has closed the terminal
    seen.append(buf, static_cast<std::size_t>(n));
    std::size_t prompts = 0;
    for (std::size_t at = seen.find("passphrase"); at != std::string::npos;
         at = seen.find("passphrase", at + 1))
      ++prompts;
    for (; answered < prompts; ++answered) {
      std::string line = password + "\n";
      if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return -1;
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (terminal) *terminal = seen;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(AgeCommand, DecryptsWhatWeEncryptAtWorkFactor18) {
  testing::TempDir dir;
  const std::string plain = pattern(2 * kChunkSize + 5);
  writeFile(dir / "ours.age", encrypt(plain, "密码十分安全", kWorkFactor, 4096));
  std::string terminal;
  ASSERT_EQ(runAge({"-d", "-o", dir / "plain", dir / "ours.age"}, "密码十分安全", &terminal), 0)
      << terminal;
  EXPECT_EQ(readFile(dir / "plain"), plain);
}

TEST(AgeCommand, WeDecryptWhatItEncrypts) {
  testing::TempDir dir;
  for (std::size_t size : {std::size_t{0}, kChunkSize, 3 * kChunkSize + 9}) {
    SCOPED_TRACE(size);
    const std::string plain = pattern(size);
    writeFile(dir / "plain", plain);
    std::remove((dir / "theirs.age").c_str());
    std::string terminal;
    ASSERT_EQ(runAge({"-p", "-o", dir / "theirs.age", dir / "plain"}, kPassword, &terminal), 0)
        << terminal;
    auto back = decrypt(readFile(dir / "theirs.age"));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, plain);
  }
  auto wrong = decrypt(readFile(dir / "theirs.age"), "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(ErrDecrypt));
}

}  // namespace
}  // namespace tw::age
