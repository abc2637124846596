/*
 * Serves the page origin's requests from the program's page source and registers the custom scheme
 * they use. requestStarted checks the host and method, asks the source for the decoded path, and
 * replies with the body from a buffer. A document gets its content-security policy as a response
 * header where Qt offers one. Otherwise with_policy_meta inserts it as a meta element, after its
 * helpers escape the policy and find an opening tag by a plain text scan.
 */
#include "framework/qt/page_scheme.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <cctype>

#include "base/log.hpp"

namespace quillane::framework::qt {

void register_page_scheme() {
    // A function-local static runs the registration once, however often this is called.
    static const bool registered = [] {
        QWebEngineUrlScheme scheme{QByteArray(page_scheme.data(), static_cast<int>(page_scheme.size()))};
        scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
        scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                        QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
        QWebEngineUrlScheme::registerScheme(scheme);
        return true;
    }();
    (void)registered;
}

namespace {

// Escapes only the four characters that matter inside a double-quoted attribute; for example,
// a"b<c becomes a&quot;b&lt;c.
std::string attribute_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// Position just past the opening tag `<name …>` (case-insensitive, the name
// followed by a blank, "/" or ">"), or npos.
std::size_t after_open_tag(std::string_view doc, std::string_view name) {
    for (std::size_t at = doc.find('<'); at != std::string_view::npos; at = doc.find('<', at + 1)) {
        // A '<' too close to the end to hold the name ends the search, since every later '<' is
        // closer still.
        if (at + 1 + name.size() > doc.size()) break;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i)
            same = std::tolower(static_cast<unsigned char>(doc[at + 1 + i])) == name[i];
        if (!same) continue;
        const std::size_t end = at + 1 + name.size();
        // At the very end of the document the name counts as complete; the find for '>' then gives
        // npos.
        if (end < doc.size() && doc[end] != '>' && doc[end] != '/' &&
            !std::isspace(static_cast<unsigned char>(doc[end])))
            continue;
        const std::size_t close = doc.find('>', end);
        return close == std::string_view::npos ? std::string_view::npos : close + 1;
    }
    return std::string_view::npos;
}

}  // namespace

std::string with_policy_meta(std::string_view document, std::string_view policy) {
    const std::string meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + attribute_escaped(policy) + "\">";
    std::string out(document);
    if (const auto head = after_open_tag(document, "head"); head != std::string_view::npos) {
        out.insert(head, meta);
    } else if (const auto html = after_open_tag(document, "html"); html != std::string_view::npos) {
        out.insert(html, "<head>" + meta + "</head>");
    } else {
        // After a doctype, if any, so the document stays in standards mode.
        std::size_t at = 0;
        // For "<!DOCTYPE html><p>x" the doctype tag ends at 15, so the head goes in at 15, ahead
        // of <p>.
        if (const auto doctype = after_open_tag(document, "!doctype"); doctype != std::string_view::npos) at = doctype;
        out.insert(at, "<head>" + meta + "</head>");
    }
    return out;
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    if (url.host() != QLatin1String(page_host.data(), static_cast<int>(page_host.size()))) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    if (job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    const std::string path = url.path(QUrl::FullyDecoded).toStdString();
    std::optional<ServedPage> page;
    try {
        // An empty decoded path is asked for as "/"; a source that throws is logged and answered
        // like a missing page.
        if (pages_.serve) page = pages_.serve(path.empty() ? "/" : path);
    } catch (const std::exception& e) {
        log::lib().error("page request {} failed: {}", path, e.what());
    }
    if (!page) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QByteArray mime = QByteArray::fromStdString(page->mime);
    QByteArray body;
    if (page->is_document) {
        const std::string policy = pages_.policy ? pages_.policy(page->path) : std::string();
#if QT_VERSION >= QT_VERSION_CHECK(6, 6, 0)
        // From Qt 6.6 on, the policy goes out as a real header and the body is left untouched.
        QMultiMap<QByteArray, QByteArray> headers;
        headers.insert("Content-Security-Policy", QByteArray::fromStdString(policy));
        job->setAdditionalResponseHeaders(headers);
        body = QByteArray::fromStdString(page->body);
#else
        body = QByteArray::fromStdString(with_policy_meta(page->body, policy));
#endif
    } else {
        body = QByteArray::fromStdString(page->body);
    }
    // Text types without a charset get utf-8; for example, "text/html" becomes
    // "text/html;charset=utf-8".
    if (mime.startsWith("text/") && !mime.contains("charset")) mime += ";charset=utf-8";
    auto* buffer = new QBuffer;
    buffer->setData(std::move(body));
    buffer->open(QIODevice::ReadOnly);
    // The buffer has no parent; it is deleted once the job is destroyed.
    QObject::connect(job, &QObject::destroyed, buffer, &QObject::deleteLater);
    job->reply(mime, buffer);
}

}  // namespace quillane::framework::qt
