#pragma once

#include <QtGlobal>

namespace ql {

// Numbers the requests of one thing the program shows, so that replies that come back in another
// order than their requests left are applied by a named rule. Requests get tickets from
// `issue()`; a reply is applied only when `accept()` with its ticket says so. Plain value, no
// thread of its own: use it on the thread that issues and takes the replies.
class ReplyOrder
{
public:
    enum class Rule {
        // A newer request's reply replaces older ones: every reply newer than what is shown is
        // applied, one older than it is dropped (lists that several loads refresh).
        NewerReplacesOlder,
        // Only the latest request's reply counts: a reply is applied only while no request was
        // issued after it and nothing dropped it (searches, a page being opened, a checkout).
        LatestOnly,
    };

    explicit constexpr ReplyOrder(Rule rule)
        : m_rule(rule)
    {
    }

    Rule rule() const { return m_rule; }

    // The ticket of a new request: greater than every ticket issued before.
    quint64 issue() { return ++m_issued; }

    // Whether the reply to the request `ticket` may be applied now. NewerReplacesOlder: true
    // when no reply of this or a newer request was applied or superseded, and then the ticket
    // counts as shown. LatestOnly: true while `ticket` is the latest one and not superseded
    // (asking again gives the same answer). A ticket never issued is never accepted.
    bool accept(quint64 ticket)
    {
        if (ticket == 0 || ticket > m_issued)
            return false;
        if (m_rule == Rule::LatestOnly)
            return ticket == m_issued && ticket > m_shown;
        if (ticket <= m_shown)
            return false;
        m_shown = ticket;
        return true;
    }

    // What is shown now came from elsewhere (an action's own answer) and is newer than every
    // request issued so far: none of their replies is applied any more. Requests issued after
    // this are accepted again by the rule.
    void supersede() { m_shown = m_issued; }

private:
    Rule m_rule;
    quint64 m_issued = 0;
    // NewerReplacesOlder: the newest ticket applied or superseded; LatestOnly: the newest ticket
    // superseded.
    quint64 m_shown = 0;
};

} // namespace ql
