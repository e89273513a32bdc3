/*
 * Compiles the phrases into a trie with failure links, then reads a text one byte at a time,
 * moving between nodes without ever going back in the text. The constructor fills flat arrays that
 * both searches only read. At each byte the current node stands for the longest phrase prefix
 * ending there, and the output links from it lead to every phrase ending at that byte. One search
 * only marks phrases, the other also records their end offsets; empty phrases bypass the trie.
 */
#include "text/phrase_search.h"

#include <algorithm>
#include <deque>
#include <map>

namespace voxlet {

PhraseSearch::PhraseSearch(const std::vector<std::string>& phrases)
    : count_(phrases.size()), nodeOf_(phrases.size(), -1) {
  // The trie, built with ordered maps, then laid out flat.
  struct Building {
    std::map<unsigned char, int32_t> next;
    std::vector<uint32_t> ends;
  };
  std::vector<Building> trie(1);
  for (uint32_t i = 0; i < phrases.size(); ++i) {
    if (phrases[i].empty()) {
      empty_.push_back(i);
      continue;
    }
    int32_t at = 0;
    for (unsigned char b : phrases[i]) {
      auto it = trie[static_cast<size_t>(at)].next.find(b);
      if (it == trie[static_cast<size_t>(at)].next.end()) {
        // Growing the vector may move its elements, so trie nodes are addressed by index and no
        // reference is held across this call.
        trie.emplace_back();
        int32_t made = static_cast<int32_t>(trie.size() - 1);
        trie[static_cast<size_t>(at)].next.emplace(b, made);
        at = made;
      } else {
        at = it->second;
      }
    }
    // Equal phrases end at the same node, which therefore keeps a list of numbers.
    trie[static_cast<size_t>(at)].ends.push_back(i);
    nodeOf_[i] = at;
  }

  nodes_.resize(trie.size());
  for (size_t n = 0; n < trie.size(); ++n) {
    Node& node = nodes_[n];
    node.firstEdge = static_cast<uint32_t>(edges_.size());
    node.edgeCount = static_cast<uint32_t>(trie[n].next.size());
    // The map yields bytes in ascending order, which child() relies on to stop early.
    for (auto [b, to] : trie[n].next) edges_.push_back({b, to});
    node.firstPhrase = static_cast<uint32_t>(phrases_.size());
    node.phraseCount = static_cast<uint32_t>(trie[n].ends.size());
    phrases_.insert(phrases_.end(), trie[n].ends.begin(), trie[n].ends.end());
  }

  // Failure links, breadth first: a node's link is found from its parent's.
  std::fill(std::begin(root_), std::end(root_), 0);
  std::deque<int32_t> queue;
  // Nodes one byte deep can only fall back to the root. Bytes without a root edge keep 0 in
  // `root_`, meaning "stay at the root".
  for (uint32_t e = 0; e < nodes_[0].edgeCount; ++e) {
    const Edge& edge = edges_[nodes_[0].firstEdge + e];
    root_[edge.byte] = edge.to;
    nodes_[static_cast<size_t>(edge.to)].failure = 0;
    queue.push_back(edge.to);
  }
  while (!queue.empty()) {
    int32_t parent = queue.front();
    queue.pop_front();
    const Node& p = nodes_[static_cast<size_t>(parent)];
    for (uint32_t e = 0; e < p.edgeCount; ++e) {
      const Edge& edge = edges_[p.firstEdge + e];
      int32_t f = p.failure;
      int32_t link;
      // Tries ever shorter suffixes of the parent until one can be extended by this byte. With
      // "he" and "she", the node for "sh" links to "h", so the node for "she" links to "he".
      for (;;) {
        link = f == 0 ? root_[edge.byte] : child(f, edge.byte);
        if (link >= 0 || f == 0) break;
        f = nodes_[static_cast<size_t>(f)].failure;
      }
      Node& node = nodes_[static_cast<size_t>(edge.to)];
      node.failure = link > 0 && link != edge.to ? link : 0;
      const Node& fail = nodes_[static_cast<size_t>(node.failure)];
      // The failure node is shallower, so breadth-first order has already settled its own output
      // link. Skipping nodes that end no phrase keeps the searches from walking the whole failure
      // chain.
      node.nextOutput = fail.phraseCount > 0 ? node.failure : fail.nextOutput;
      queue.push_back(edge.to);
    }
  }
}

int32_t PhraseSearch::child(int32_t node, unsigned char byte) const {
  const Node& n = nodes_[static_cast<size_t>(node)];
  const Edge* first = edges_.data() + n.firstEdge;
  const Edge* last = first + n.edgeCount;
  for (const Edge* e = first; e != last; ++e) {
    if (e->byte == byte) return e->to;
    if (e->byte > byte) break;
  }
  return -1;
}

// Ends because each failure link leads to a shallower node and the root has a move for every byte.
int32_t PhraseSearch::step(int32_t at, unsigned char b) const {
  for (;;) {
    if (at == 0) return root_[b];
    int32_t next = child(at, b);
    if (next >= 0) return next;
    at = nodes_[static_cast<size_t>(at)].failure;
  }
}

// Valid only after locate() has filled this object and while that PhraseSearch still exists, since
// its table is used through a pointer. An empty phrase has no node and gives an empty range,
// although it is marked as found.
std::pair<const uint32_t*, const uint32_t*> PhraseEnds::of(size_t phrase) const {
  int32_t node = (*nodeOf_)[phrase];
  if (node < 0) return {nullptr, nullptr};
  const uint32_t* base = ends_.data();
  return {base + first_[static_cast<size_t>(node)], base + first_[static_cast<size_t>(node) + 1]};
}

void PhraseSearch::locate(std::string_view text, PhraseMarks& found, PhraseEnds& ends) const {
  for (uint32_t i : empty_) found.set(i);
  // Every (node, end) in text order, then grouped by node.
  std::vector<std::pair<int32_t, uint32_t>> hits;
  int32_t at = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    at = step(at, static_cast<unsigned char>(text[i]));
    const Node& n = nodes_[static_cast<size_t>(at)];
    for (int32_t out = n.phraseCount > 0 ? at : n.nextOutput; out > 0; out = nodes_[static_cast<size_t>(out)].nextOutput)
      hits.emplace_back(out, static_cast<uint32_t>(i + 1));
  }
  ends.nodeOf_ = &nodeOf_;
  ends.first_.assign(nodes_.size() + 1, 0);
  // A counting sort: counts go one slot late so that the running sum turns them into start
  // offsets. For "he" (node 2) and "she" (node 5) in "she he", the hits are (5, 3), (2, 3), (2,
  // 6); `first_` becomes 0 0 0 2 2 2 3 and `ends_` 3 6 3.
  for (auto [node, end] : hits) ++ends.first_[static_cast<size_t>(node) + 1];
  for (size_t n = 1; n < ends.first_.size(); ++n) ends.first_[n] += ends.first_[n - 1];
  ends.ends_.resize(hits.size());
  // Write positions are a copy, as `first_` must keep the range starts. Filling in text order
  // leaves each node's ends ascending.
  std::vector<uint32_t> fill(ends.first_.begin(), ends.first_.end() - 1);
  for (auto [node, end] : hits) ends.ends_[fill[static_cast<size_t>(node)]++] = end;
  for (size_t n = 0; n < nodes_.size(); ++n) {
    if (ends.first_[n] == ends.first_[n + 1]) continue;
    const Node& node = nodes_[n];
    for (uint32_t k = 0; k < node.phraseCount; ++k) found.set(phrases_[node.firstPhrase + k]);
  }
}

void PhraseSearch::scan(std::string_view text, PhraseMarks& found) const {
  for (uint32_t i : empty_) found.set(i);
  // Nodes whose phrases (and those along their output chain) are marked
  // already; a repeated word costs one test.
  std::vector<bool> reported(nodes_.size());
  int32_t at = 0;
  for (char c : text) {
    at = step(at, static_cast<unsigned char>(c));
    int32_t out = nodes_[static_cast<size_t>(at)].phraseCount > 0 ? at : nodes_[static_cast<size_t>(at)].nextOutput;
    // The output chain from a given node is fixed, so meeting a reported node means the rest of
    // the chain is marked too, and the walk can stop instead of stepping over it.
    while (out > 0 && !reported[static_cast<size_t>(out)]) {
      reported[static_cast<size_t>(out)] = true;
      const Node& n = nodes_[static_cast<size_t>(out)];
      for (uint32_t k = 0; k < n.phraseCount; ++k) found.set(phrases_[n.firstPhrase + k]);
      out = n.nextOutput;
    }
  }
}

}  // namespace voxlet
