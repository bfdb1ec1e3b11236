#pragma once

#include <QSet>
#include <QString>

#include <optional>
#include <utility>

// A problem that stays (a full disk, a socket that is gone, a port still missing) is said when it
// starts or changes, not at every repeat: a station nobody watches would otherwise fill its journal
// with one line a try. Not thread-safe: an owner shared by threads calls it under its own lock.
//
// LogOnce follows one problem at a time: note() says whether the caller should log it now, end()
// hands back the problem that just ended, for an owner that says so.
class LogOnce final
{
public:
    // True when `problem` is not the one being followed: it starts, or replaces another.
    bool note(const QString &problem)
    {
        if (m_ongoing && m_problem == problem)
            return false;
        m_problem = problem;
        m_ongoing = true;
        return true;
    }

    // The problem that was being followed, if any; from now on there is none.
    std::optional<QString> end()
    {
        if (!std::exchange(m_ongoing, false))
            return std::nullopt;
        return std::exchange(m_problem, QString());
    }

    bool ongoing() const { return m_ongoing; }
    // The problem being followed, or an empty text.
    const QString &problem() const { return m_problem; }

private:
    QString m_problem;
    bool m_ongoing = false;
};

// LogOncePer follows many problems by a key of the caller's (a file, a cause, a picture): each is
// said the first time, until forget() lets it be said again (the file was written whole since).
template<typename Key>
class LogOncePer final
{
public:
    // True the first time `key` is noted since it was last forgotten.
    bool note(const Key &key)
    {
        if (m_said.contains(key))
            return false;
        m_said.insert(key);
        return true;
    }

    void forget(const Key &key) { m_said.remove(key); }

    // Forgets every key `keep` does not want kept (problems of things that are gone).
    template<typename Keep>
    void keepOnly(Keep &&keep)
    {
        m_said.removeIf([&](const Key &key) { return !keep(key); });
    }

private:
    QSet<Key> m_said;
};
