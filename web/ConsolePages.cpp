/*
 * Registers three GET routes that read a file built into the program's resources on each request
 * and send it with its content type and a Content-Security-Policy; none of the routes changes
 * anything.
 */
#include "web/ConsolePages.h"

#include "web/WebServer.h"

#include <QFile>

namespace {

WebReply page(const QString &resource, const QByteArray &type)
{
    QFile file(resource);
    // A resource that cannot be read gives a 500 whose text names its path.
    if (!file.open(QIODevice::ReadOnly))
        return WebReply::error(500, QStringLiteral("the console's %1 is missing from the program").arg(resource));
    WebReply reply;
    reply.contentType = type;
    reply.body = file.readAll();
    reply.headers << std::pair{QByteArrayLiteral("Content-Security-Policy"),
                               QByteArrayLiteral("default-src 'self'; img-src 'self'; connect-src 'self'; "
                                                 "frame-ancestors 'none'")};
    return reply;
}

} // namespace

void addConsolePages(WebServer &server)
{
    // Registers the "console" resource file, which is needed when the resources are linked in from
    // a library.
    Q_INIT_RESOURCE(console);
    const struct
    {
        const char *path;
        const char *resource;
        QByteArray type;
    } pages[] = {
        {"/", ":/console/index.html", QByteArrayLiteral("text/html; charset=utf-8")},
        {"/console.css", ":/console/console.css", QByteArrayLiteral("text/css; charset=utf-8")},
        {"/console.js", ":/console/console.js", QByteArrayLiteral("text/javascript; charset=utf-8")},
    };
    for (const auto &entry : pages) {
        const QString resource = QString::fromLatin1(entry.resource);
        const QByteArray type = entry.type;
        // The lambda captures its own copies of resource and type, so it keeps them after the loop
        // ends.
        server.route("GET", QString::fromLatin1(entry.path), WebServer::Changes::No,
                     [resource, type](const WebRequest &) { return page(resource, type); });
    }
}
