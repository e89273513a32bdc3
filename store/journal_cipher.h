// The history cipher: AES-GCM under the key in "history.key" beside the
// settings. The journal's entries are sealed with it, and so is text kept
// for a later paste.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace voxlet {

// The authenticated cipher of the journal (AES-GCM, with the AES size given
// by the key length). A sealed message is a fresh random 12-byte nonce, the
// ciphertext and the 16-byte tag, with no additional data: 28 bytes longer
// than the plaintext. A default-constructed cipher has no key and fails.
class JournalCipher {
 public:
  JournalCipher() = default;
  explicit JournalCipher(std::string key);
  ~JournalCipher();
  JournalCipher(JournalCipher&& o) noexcept;
  JournalCipher& operator=(JournalCipher&& o) noexcept;
  JournalCipher(const JournalCipher&) = delete;
  JournalCipher& operator=(const JournalCipher&) = delete;

  // Encrypts under a fresh nonce; fails only when the key is unusable or the
  // library or the random source fails.
  Result<std::string> seal(std::string_view plaintext) const;
  // Verifies and decrypts; any change to the sealed bytes, or a message too
  // short to hold a nonce and a tag, fails.
  Result<std::string> open(std::string_view sealed) const;

 private:
  std::string key_;
};

// The journal's cipher from "history.key" in the settings directory. With
// `create`, a missing key file is made exclusively (never replacing one that
// appears meanwhile) with mode 0600 and 32 bytes from the secure random
// source. Whatever the file holds is the key: a length other than 16, 24 or
// 32 bytes is an error, as is a missing file without `create`.
Result<JournalCipher> journalCipher(bool create);

}  // namespace voxlet
