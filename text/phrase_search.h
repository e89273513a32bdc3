// Finding which of many phrases occur in a text with one pass over it
// (Aho-Corasick), for the vocabulary: a large dictionary is checked against
// a transcript without a search per phrase.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace voxlet {

// A set of which phrases were found, by phrase number.
class PhraseMarks {
 public:
  explicit PhraseMarks(size_t count = 0) : bits_((count + 63) / 64) {}
  bool has(size_t i) const { return bits_[i / 64] >> (i % 64) & 1; }
  void set(size_t i) { bits_[i / 64] |= uint64_t{1} << (i % 64); }

 private:
  std::vector<uint64_t> bits_;
};

// Where phrases end in a text: for each phrase, the end offsets of all its
// occurrences (overlapping ones too), ascending.
class PhraseEnds {
 public:
  std::pair<const uint32_t*, const uint32_t*> of(size_t phrase) const;

 private:
  friend class PhraseSearch;
  const std::vector<int32_t>* nodeOf_ = nullptr;  // the search's phrase-to-node table
  std::vector<uint32_t> first_;                   // per node: its ends are ends_[first_[n], first_[n + 1])
  std::vector<uint32_t> ends_;
};

// Immutable once built; searches may run from any thread at once.
class PhraseSearch {
 public:
  // Phrases are numbered in the order given; an empty phrase occurs in
  // every text. Equal phrases are all found together.
  explicit PhraseSearch(const std::vector<std::string>& phrases);

  size_t count() const { return count_; }

  // Marks in `found` every phrase that occurs in `text` (byte for byte).
  void scan(std::string_view text, PhraseMarks& found) const;
  // The same, and where each phrase ends in `text`.
  void locate(std::string_view text, PhraseMarks& found, PhraseEnds& ends) const;

 private:
  struct Node {
    uint32_t firstEdge = 0;  // edges_[firstEdge, firstEdge + edgeCount), sorted by byte
    uint32_t edgeCount = 0;
    int32_t failure = 0;      // the longest proper suffix that is also a prefix
    int32_t nextOutput = -1;  // the nearest node along the failure chain that ends a phrase
    uint32_t firstPhrase = 0;  // phrases_[firstPhrase, firstPhrase + phraseCount) end here
    uint32_t phraseCount = 0;
  };
  struct Edge {
    unsigned char byte;
    int32_t to;
  };

  int32_t child(int32_t node, unsigned char byte) const;
  // The node reached from `at` by `byte`, following failure links.
  int32_t step(int32_t at, unsigned char byte) const;

  size_t count_;
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::vector<uint32_t> phrases_;
  std::vector<int32_t> nodeOf_;  // per phrase: the node where it ends; -1 when empty
  int32_t root_[256];  // the root's moves, dense: every byte is looked up there often
  std::vector<uint32_t> empty_;  // phrases that are empty
};

}  // namespace voxlet
