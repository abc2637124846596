#pragma once
// Serving the pages over our own scheme, and registering that scheme.

#include <QWebEngineUrlSchemeHandler>

#include <string>
#include <string_view>

#include "framework/shell.hpp"

namespace quillane::framework::qt {

// Registers "quillane" as a host-syntax scheme that is secure (a secure
// context), local and CORS-enabled, so quillane://app is one origin. Must run
// before the QApplication exists; later calls do nothing.
void register_page_scheme();

// The document with a policy meta element as the first element of its head
// (a head is made when the document has none). The policy is escaped for a
// double-quoted attribute. Without a real response header (Qt before 6.6)
// this is how a custom-scheme document gets its content-security policy;
// Chromium enforces a policy met in a meta element only for what comes after
// it, hence first.
std::string with_policy_meta(std::string_view document, std::string_view policy);

// Answers every request of the page origin from the page source.
class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
public:
    PageSchemeHandler(const PageSource& pages, QObject* parent) : QWebEngineUrlSchemeHandler(parent), pages_(pages) {}
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    const PageSource& pages_;
};

}  // namespace quillane::framework::qt
