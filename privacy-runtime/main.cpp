// veko-privacy-helper: seals and opens attachments and recovery backups for the application.
//
// Protocol: one JSON object on standard input (one line), one JSON object on standard output.
// Success: {"ok": true, ...result}. Failure: {"ok": false, "error": "<code>"}; the exit code is 0 when
// the request itself was unusable and 1 when something failed verification or input/output, so the
// application can tell "bad request" from "this data did not verify".
//
// Operations:
//   seal  {image, source | bytes, target, size, aad}
//         -> {keyset, cipherHash, plainHash, cipherSize, size, aad}; the ciphertext is written to
//            `target` (under a temporary name first, then renamed into place).
//   open  {size, aad, keyset, cipherHash, plainHash, cipherSize, image, source, target?}
//         -> {bytes} when `image` is true, else the plaintext is written to `target`.
//   backupSeal / backupOpen {code, context, value} -> {value} (all byte values standard Base64).
//
// `keyset` is our own versioned JSON text: {"key":"<Base64 of 32 bytes>","segmentSize":1048576,
// "type":"aes256-gcm-hkdf-stream","version":1}. File and image ciphertexts use the streaming format of
// stream_aead.h ("tink-stream-v1"); backups use the format of backup_seal.h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "privacy-runtime/backup_seal.h"
#include "privacy-runtime/stream_aead.h"

namespace {

using nlohmann::json;
using veko::privacy::AuthenticationError;
using veko::privacy::Bytes;
using veko::privacy::FormatError;

constexpr std::size_t kMaxRequest = 64u << 20;
constexpr uint64_t kMaxPlain = 1ull << 30;  // 1 GiB
constexpr std::size_t kMaxReplyChars = 25165824;
constexpr uint64_t kMaxImageBytes = (kMaxReplyChars - 64) / 4 * 3;  // what fits Base64-encoded in a reply

// A refusal of the request itself: reply ok false, exit 0.
struct RequestError {
  std::string code;
};
// Data that failed verification or could not be read or written: reply ok false, exit 1.
struct VerifyError {
  std::string code;
};

const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string toBase64(const Bytes& data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == data.size()) {
    const uint32_t v = data[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict standard Base64: canonical padding, no stray characters, no non-zero trailing bits.
Bytes fromBase64(const std::string& text) {
  if (text.size() % 4 != 0) throw RequestError{"invalid_base64"};
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        if (i + 4 != text.size() || k < 2) throw RequestError{"invalid_base64"};
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad) throw RequestError{"invalid_base64"};
      const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
      if (!p) throw RequestError{"invalid_base64"};
      v[k] = static_cast<int>(p - kAlphabet);
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff))) throw RequestError{"invalid_base64"};
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

const json& member(const json& request, const char* name) {
  static const json null;
  auto it = request.find(name);
  return it == request.end() ? null : *it;
}

std::string text(const json& request, const char* name) {
  const json& v = member(request, name);
  if (!v.is_string()) throw RequestError{std::string("missing_") + name};
  return v.get<std::string>();
}

uint64_t plainSize(const json& request) {
  const json& v = member(request, "size");
  if (!v.is_number_integer() && !v.is_number_unsigned()) throw RequestError{"missing_size"};
  if (v.is_number_integer() && v.get<int64_t>() < 1) throw RequestError{"invalid_size"};
  const uint64_t size = v.get<uint64_t>();
  if (size < 1 || size > kMaxPlain) throw RequestError{"invalid_size"};
  return size;
}

struct File {
  std::FILE* f = nullptr;
  explicit File(std::FILE* file) : f(file) {}
  ~File() {
    if (f) std::fclose(f);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
};

std::string keysetText(const Bytes& key) {
  return json{{"key", toBase64(key)},
              {"segmentSize", veko::privacy::kSegmentSize},
              {"type", "aes256-gcm-hkdf-stream"},
              {"version", 1}}
      .dump();
}

Bytes keysetKey(const std::string& keyset) {
  const json parsed = json::parse(keyset, nullptr, false);
  if (!parsed.is_object() || member(parsed, "version") != 1 || member(parsed, "type") != "aes256-gcm-hkdf-stream" ||
      member(parsed, "segmentSize") != veko::privacy::kSegmentSize || !member(parsed, "key").is_string()) {
    throw RequestError{"invalid_keyset"};
  }
  Bytes key = fromBase64(member(parsed, "key").get<std::string>());
  if (key.size() != veko::privacy::kKeySize) throw RequestError{"invalid_keyset"};
  return key;
}

json seal(const json& request) {
  const bool image = member(request, "image") == true;
  const std::string target = text(request, "target");
  const std::string aad = text(request, "aad");
  const uint64_t size = plainSize(request);
  const Bytes key = veko::privacy::randomBytes(veko::privacy::kKeySize);

  File in(nullptr);
  Bytes bytes;
  if (image) {
    bytes = fromBase64(text(request, "bytes"));
    if (bytes.size() != size) throw RequestError{"size_mismatch"};
    in.f = fmemopen(bytes.data(), bytes.size(), "rb");
  } else {
    in.f = std::fopen(text(request, "source").c_str(), "rb");
  }
  if (!in.f) throw VerifyError{"source_unreadable"};

  // Written under a temporary name so a failed run never leaves a half ciphertext at `target`.
  const std::string partial = target + ".sealing-" + std::to_string(getpid());
  veko::privacy::SealResult result;
  {
    // The ciphertext cache is the user's alone: made 0600 from the start, whatever the umask.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    File out(fd < 0 ? nullptr : ::fdopen(fd, "wb"));
    if (!out.f && fd >= 0) ::close(fd);
    if (!out.f) throw VerifyError{"target_unwritable"};
    try {
      result = veko::privacy::sealStream(in.f, out.f, key, aad);
    } catch (...) {
      std::remove(partial.c_str());
      throw;
    }
  }
  if (result.plainSize != size) {
    std::remove(partial.c_str());
    throw VerifyError{"size_mismatch"};
  }
  if (std::rename(partial.c_str(), target.c_str()) != 0) {
    std::remove(partial.c_str());
    throw VerifyError{"target_unwritable"};
  }
  return json{{"keyset", keysetText(key)},
              {"cipherHash", result.cipherHash},
              {"plainHash", result.plainHash},
              {"cipherSize", result.cipherSize},
              {"size", size},
              {"aad", aad}};
}

json open(const json& request) {
  const bool image = member(request, "image") == true;
  const std::string aad = text(request, "aad");
  const uint64_t size = plainSize(request);
  const Bytes key = keysetKey(text(request, "keyset"));
  const std::string cipherHash = text(request, "cipherHash");
  const std::string plainHash = text(request, "plainHash");
  const json& cipherSizeValue = member(request, "cipherSize");
  if (!cipherSizeValue.is_number_unsigned() && !cipherSizeValue.is_number_integer()) {
    throw RequestError{"missing_cipherSize"};
  }
  const int64_t cipherSize = cipherSizeValue.get<int64_t>();
  if (cipherSize < 1 || veko::privacy::plainSizeFor(static_cast<uint64_t>(cipherSize)) != static_cast<int64_t>(size)) {
    throw RequestError{"invalid_cipherSize"};
  }
  if (image && size > kMaxImageBytes) throw RequestError{"image_too_large"};
  const std::string source = text(request, "source");
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) throw VerifyError{"source_unreadable"};
  if (st.st_size != cipherSize) throw VerifyError{"cipher_size_mismatch"};

  File in(std::fopen(source.c_str(), "rb"));
  if (!in.f) throw VerifyError{"source_unreadable"};

  std::string target;
  File out(nullptr);
  char* memory = nullptr;
  std::size_t memorySize = 0;
  if (image) {
    out.f = open_memstream(&memory, &memorySize);
  } else {
    target = text(request, "target");
    out.f = std::fopen(target.c_str(), "wb");
  }
  if (!out.f) throw VerifyError{"target_unwritable"};
  auto discard = [&] {
    std::fclose(out.f);
    out.f = nullptr;
    std::free(memory);
    memory = nullptr;
    if (!target.empty()) std::remove(target.c_str());
  };

  veko::privacy::SealResult result;
  try {
    result = veko::privacy::openStream(in.f, out.f, key, aad);
  } catch (...) {
    discard();
    throw;
  }
  if (result.cipherHash != cipherHash || result.plainHash != plainHash || result.plainSize != size) {
    discard();
    throw VerifyError{"hash_mismatch"};
  }
  std::fclose(out.f);
  out.f = nullptr;
  json reply = json::object();
  if (image) {
    reply["bytes"] = toBase64(Bytes(memory, memory + memorySize));
    std::free(memory);
  }
  return reply;
}

json backup(const json& request, bool sealing) {
  const std::string code = text(request, "code");
  const std::string context = text(request, "context");
  const Bytes value = fromBase64(text(request, "value"));
  try {
    veko::privacy::recoveryCodeBytes(code);
  } catch (const FormatError&) {
    throw RequestError{"invalid_code"};
  }
  const Bytes result =
      sealing ? veko::privacy::backupSeal(code, context, value) : veko::privacy::backupOpen(code, context, value);
  return json{{"value", toBase64(result)}};
}

int reply(const json& body, int exitCode) {
  std::cout << body.dump() << '\n';
  std::cout.flush();
  return exitCode;
}

}  // namespace

int main() {
  std::string input;
  {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
      input.append(buffer, n);
      if (input.size() > kMaxRequest) return reply({{"ok", false}, {"error", "request_too_large"}}, 0);
    }
  }
  const json request = json::parse(input, nullptr, false);
  if (!request.is_object() || !member(request, "op").is_string()) {
    return reply({{"ok", false}, {"error", "invalid_request"}}, 0);
  }
  const std::string op = member(request, "op").get<std::string>();
  try {
    json result;
    if (op == "seal") {
      result = seal(request);
    } else if (op == "open") {
      result = open(request);
    } else if (op == "backupSeal" || op == "backupOpen") {
      result = backup(request, op == "backupSeal");
    } else {
      return reply({{"ok", false}, {"error", "unsupported_operation"}}, 0);
    }
    result["ok"] = true;
    return reply(result, 0);
  } catch (const RequestError& e) {
    return reply({{"ok", false}, {"error", e.code}}, 0);
  } catch (const VerifyError& e) {
    return reply({{"ok", false}, {"error", e.code}}, 1);
  } catch (const AuthenticationError&) {
    return reply({{"ok", false}, {"error", "authentication_failed"}}, 1);
  } catch (const std::exception&) {
    return reply({{"ok", false}, {"error", "io_failed"}}, 1);
  }
}
