#include "text/phrase_search.h"

#include <algorithm>
#include <deque>
#include <map>

namespace voxlet {

PhraseSearch::PhraseSearch(const std::vector<std::string>& phrases) : count_(phrases.size()) {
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
        trie.emplace_back();
        int32_t made = static_cast<int32_t>(trie.size() - 1);
        trie[static_cast<size_t>(at)].next.emplace(b, made);
        at = made;
      } else {
        at = it->second;
      }
    }
    trie[static_cast<size_t>(at)].ends.push_back(i);
  }

  nodes_.resize(trie.size());
  for (size_t n = 0; n < trie.size(); ++n) {
    Node& node = nodes_[n];
    node.firstEdge = static_cast<uint32_t>(edges_.size());
    node.edgeCount = static_cast<uint32_t>(trie[n].next.size());
    for (auto [b, to] : trie[n].next) edges_.push_back({b, to});
    node.firstPhrase = static_cast<uint32_t>(phrases_.size());
    node.phraseCount = static_cast<uint32_t>(trie[n].ends.size());
    phrases_.insert(phrases_.end(), trie[n].ends.begin(), trie[n].ends.end());
  }

  // Failure links, breadth first: a node's link is found from its parent's.
  std::fill(std::begin(root_), std::end(root_), 0);
  std::deque<int32_t> queue;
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
      for (;;) {
        link = f == 0 ? root_[edge.byte] : child(f, edge.byte);
        if (link >= 0 || f == 0) break;
        f = nodes_[static_cast<size_t>(f)].failure;
      }
      Node& node = nodes_[static_cast<size_t>(edge.to)];
      node.failure = link > 0 && link != edge.to ? link : 0;
      const Node& fail = nodes_[static_cast<size_t>(node.failure)];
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

void PhraseSearch::scan(std::string_view text, PhraseMarks& found) const {
  for (uint32_t i : empty_) found.set(i);
  // Nodes whose phrases (and those along their output chain) are marked
  // already; a repeated word costs one test.
  std::vector<bool> reported(nodes_.size());
  int32_t at = 0;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    for (;;) {
      if (at == 0) {
        at = root_[b];
        break;
      }
      int32_t next = child(at, b);
      if (next >= 0) {
        at = next;
        break;
      }
      at = nodes_[static_cast<size_t>(at)].failure;
    }
    int32_t out = nodes_[static_cast<size_t>(at)].phraseCount > 0 ? at : nodes_[static_cast<size_t>(at)].nextOutput;
    while (out > 0 && !reported[static_cast<size_t>(out)]) {
      reported[static_cast<size_t>(out)] = true;
      const Node& n = nodes_[static_cast<size_t>(out)];
      for (uint32_t k = 0; k < n.phraseCount; ++k) found.set(phrases_[n.firstPhrase + k]);
      out = n.nextOutput;
    }
  }
}

}  // namespace voxlet
