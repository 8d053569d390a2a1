// What a session stop distils from an assistant transcript (the task: what the
// person asked first; the outcome: the assistant's last reply) and from a Grok
// session history. The caller parses each line and hands over the turn's kind and
// its text; these keep only the few texts that matter, so a long session costs
// one pass and no more memory than its longest line.
#pragma once
#include "tolvane/hooks/text.hpp"

namespace tolvane::hooks {

enum class TurnKind { Person, Assistant, Other };

// "user"/"user_message" are the person's turns, "assistant"/"assistant_message"
// the assistant's.
TurnKind turn_kind(std::string_view type_utf8);

class TranscriptDistiller {
public:
    // One turn whose text is not empty, in the transcript's order.
    void feed(TurnKind kind, TextView text);
    // Whether the task is settled: no later turn can change it, so the rest of
    // the transcript matters only for its last reply.
    bool has_task() const { return !task_.empty(); }
    // One turn read from the transcript's end backwards, after the turns fed from
    // its start: true once it settled the outcome (the last reply), which then no
    // earlier turn changes.
    bool feed_from_end(TurnKind kind, TextView text);
    // The task (the command's name when no question was asked) and the outcome,
    // both trimmed.
    Text task() const;
    Text outcome() const;

private:
    Text task_, outcome_, command_;
    bool have_command_ = false;
    bool skip_next_person_ = false;
};

class HistoryDistiller {
public:
    // The payload's last assistant reply, as given: when it is not empty it is the
    // outcome (trimmed) and the history's assistant turns are not consulted.
    explicit HistoryDistiller(TextView last_assistant);
    void feed(TurnKind kind, TextView text);
    const Text& task() const { return task_; }
    const Text& outcome() const { return outcome_; }

private:
    Text task_, outcome_;
    bool use_history_replies_;
};

}  // namespace tolvane::hooks
