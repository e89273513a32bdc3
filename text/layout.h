// Rule-based shaping that needs no network: spoken layout commands and
// ordinal lists, the whole formatting path of local transcripts, and two small
// steps of the cloud editing policy.
//
// Every pattern is compiled once, on first use, and only read afterwards; the
// "mode" setting is read afresh on every call. Nothing here fails; every
// function may be called from any thread.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

#include "text/vocabulary.h"

namespace voxlet {

// Spoken self-corrections ("no wait", "scratch that", "i mean", ...), shared
// with the cloud editing policy.
const RE2& selfCorrectionPattern();

// Turns "new paragraph", "new line" and "line break" (with the commas, full
// stops, exclamation and question marks and spaces around them) into a blank
// line or a line break, keeping a sentence end that stood just before; then a
// text that begins with an ordinal list ("first, ... second, ... finally, ...")
// becomes one "• item" line per item. Without a list the text is returned
// trimmed; a list that breaks off (wrong order, empty item, more than ten
// items) leaves the text as the commands left it, untrimmed. With the mode
// "verbatim" the text is returned unchanged.
std::string layout(std::string_view text);

// The formatting of a transcript from the local recogniser. Unchanged for the
// mode "verbatim" or a terminal `windowClass`; otherwise a matching voice
// macro's expansion, or the text with vocabulary applied and, when `laidOut`
// (the text goes to a document: clipboard, capture client, Studio), layout().
std::string localFormat(std::string_view text, bool laidOut, std::string_view windowClass);

// Inserts the missing space between a sentence end ("!", "?", or three or more
// lower-case ASCII letters and ".") and a capitalised sentence start such as
// "I", "The", "Can" or "Please". A text holding "/", "\", "@", "_" or "`" is
// returned unchanged (paths, addresses, identifiers).
std::string sentenceSpacing(std::string_view text);

// Accepts a short, clean spoken request that needs no editing ("please fix the
// login test."): a leading filler is dropped and the request returned with its
// first letter in upper case, matched true. A refusal gives an empty text and
// false.
TextMatch quickRequest(std::string_view text);

}  // namespace voxlet
