#include "tolvane/hooks/transcript.hpp"

namespace tolvane::hooks {
namespace {

constexpr TextView LOCAL_COMMAND_OUTPUT = U"<local-command-stdout>";

// An assistant's turn that counts as its reply: markup is not.
bool is_reply(TurnKind kind, TextView text) { return kind == TurnKind::Assistant && !text.empty() && text[0] != U'<'; }

}  // namespace

TurnKind turn_kind(std::string_view type) {
    if (type == "user" || type == "user_message") return TurnKind::Person;
    if (type == "assistant" || type == "assistant_message") return TurnKind::Assistant;
    return TurnKind::Other;
}

void TranscriptDistiller::feed(TurnKind kind, TextView text) {
    if (kind == TurnKind::Person) {
        if (auto name = find_command_name(text)) {
            if (!have_command_) {
                command_ = std::move(*name);
                have_command_ = true;
            }
            // The turn after the invocation is the command's expanded body.
            skip_next_person_ = true;
            return;
        }
        // A built-in command (/clear, /model) writes its output where a custom
        // command's expanded body would stand: no body follows it to skip.
        if (text.substr(0, LOCAL_COMMAND_OUTPUT.size()) == LOCAL_COMMAND_OUTPUT) {
            skip_next_person_ = false;
            return;
        }
        // Injected context and other markup; the skip stays pending.
        if (!text.empty() && text[0] == U'<') return;
        if (skip_next_person_) {
            skip_next_person_ = false;
            return;
        }
        // The first question stands, even one of blanks only.
        if (task_.empty()) task_ = Text(text);
        return;
    }
    if (is_reply(kind, text)) outcome_ = Text(text);
}

bool TranscriptDistiller::feed_from_end(TurnKind kind, TextView text) {
    if (!is_reply(kind, text)) return false;
    outcome_ = Text(text);
    return true;
}

Text TranscriptDistiller::task() const { return strip(task_.empty() ? command_ : task_); }
Text TranscriptDistiller::outcome() const { return strip(outcome_); }

HistoryDistiller::HistoryDistiller(TextView last_assistant)
    : outcome_(strip(last_assistant)), use_history_replies_(last_assistant.empty()) {}

void HistoryDistiller::feed(TurnKind kind, TextView text) {
    if (kind == TurnKind::Person) {
        if (!task_.empty()) return;
        task_ = extract_user_query(text);
    } else if (use_history_replies_ && is_reply(kind, text)) {
        outcome_ = Text(text);
    }
}

}  // namespace tolvane::hooks
