#include "remote/compute/placement_answer.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace zelqa::remote::compute {
namespace {

enum class Says { nothing, standalone, cluster };

// The words of a plain answer: the types' names and what may stand beside
// them ("是", "这是一台", "It's a ... node").
constexpr std::string_view kClusterWords[] = {"集群",    "登录节点", "登陆节点", "超算",
                                              "cluster", "login",    "hpc",      "slurm"};
constexpr std::string_view kStandaloneWords[] = {"独立服务器", "独立",        "单机",       "单台",
                                                 "standalone", "stand-alone", "independent"};
constexpr std::string_view kPlainWords[] = {
    "是",     "是的",   "就是", "对",   "嗯",  "这是", "它是", "这台",   "这个",    "一台", "一个",
    "服务器", "机器",   "主机", "节点", "的",  "我的", "属于", "it",     "it's",    "its",  "is",
    "this",   "that's", "a",    "the",  "yes", "on",   "my",   "server", "machine", "host", "node"};

// Between the parts of a reply.
constexpr std::array<std::string_view, 13> kBreaks{" ", "\t",     "\r",     "\n", "\u3000",
                                                   ",", "\uFF0C", "\u3001", ".",  "\u3002",
                                                   "!", "\uFF01", "\uFF1B"};
// A question or a trailing off is no answer.
constexpr std::array<std::string_view, 4> kNoAnswer{"?", "\uFF1F", "..", "\u2026"};

bool is_english(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= 'a' && c <= 'z') || c == '\'' || c == '-'; });
}

// Reads one part from the left, each word the longest listed one there (an
// English word only as the whole part), into `says`; false at a word not
// listed or at the second type.
bool read_part(std::string_view part, Says& says) {
  const bool english = is_english(part);
  while (!part.empty()) {
    std::size_t longest = 0;
    Says named = Says::nothing;
    const auto look = [&](std::span<const std::string_view> words, Says meaning) {
      for (const std::string_view word : words) {
        const bool fits = english ? is_english(word) && part == word
                                  : !is_english(word) && part.starts_with(word);
        if (fits && word.size() > longest) {
          longest = word.size();
          named = meaning;
        }
      }
    };
    look(kClusterWords, Says::cluster);
    look(kStandaloneWords, Says::standalone);
    look(kPlainWords, Says::nothing);
    if (longest == 0) return false;
    if (named != Says::nothing) {
      if (says != Says::nothing && says != named) return false;
      says = named;
    }
    part.remove_prefix(longest);
  }
  return true;
}

}  // namespace

std::optional<std::string_view> placement_answer(std::string_view reply) {
  // Lower case, with a typographic apostrophe ("it’s") as the plain one.
  const std::string_view trimmed = base::trim_unicode(reply);
  constexpr std::string_view kApostrophe = "\u2019";
  std::string text;
  for (std::size_t at = 0; at < trimmed.size(); ++at) {
    if (trimmed.substr(at).starts_with(kApostrophe)) {
      text += '\'';
      at += kApostrophe.size() - 1;
    } else {
      const char c = trimmed[at];
      text += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  for (const std::string_view mark : kNoAnswer)
    if (text.find(mark) != std::string::npos) return std::nullopt;

  Says says = Says::nothing;
  for (std::string_view rest = text; !rest.empty();) {
    std::size_t end = rest.size();
    std::size_t width = 0;
    for (const std::string_view mark : kBreaks) {
      if (const std::size_t found = rest.find(mark); found < end) {
        end = found;
        width = mark.size();
      }
    }
    if (!read_part(rest.substr(0, end), says)) return std::nullopt;
    rest.remove_prefix(std::min(rest.size(), end + width));
  }
  if (says == Says::standalone) return "standalone";
  if (says == Says::cluster) return "cluster";
  return std::nullopt;
}

}  // namespace zelqa::remote::compute
