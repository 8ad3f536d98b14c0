#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

class QDomDocument;
class QDomElement;
class Update;

// The pieces of the update check that need neither the client program nor the network.
namespace UpdateCheck {

// From the first "<s>" to the last "</s>", both included; empty when there is no such block.
QByteArray extractQueryBlock(const QByteArray& clientOutput);

// The bytes sent to the server: the block up to its first zero byte, as it is when it is
// UTF-8, otherwise read as Latin-1 and encoded as UTF-8.
QByteArray encodeQuery(const QByteArray& block);

// A plain unsigned 32-bit decimal number, leading zeros allowed; 0 for anything else (empty,
// signs, blanks, other characters, values above 4294967295).
unsigned int parseTimestamp(const QString& text);

// The "rollout" child's share: 100 when absent; a whole number 0 to 100 (blanks around it
// allowed) as it is; anything else 0, so that a share this updater cannot read holds the update
// back instead of releasing it to everyone.
int parseRollout(const QDomElement& request);

// One Update per "request" element (any depth, document order) that offers an update. The
// caller owns the records. The texts only shown (description, changelog, author and the like)
// are made harmless here; the values the run uses (project, name, type, version, link) are
// kept exact, and an answer where one of them holds a control or bidirectional character is
// refused: no records, and *refused (when given) says which offer and which value.
QVector<Update*> readUpdates(const QDomDocument& answer, QString* refused = nullptr);

} // namespace UpdateCheck
