// The built page, embedded in the executable, served on the app's own origin.
#pragma once

#include <QByteArray>
#include <QString>
#include <QWebEngineUrlSchemeHandler>

namespace pt::fw {

inline constexpr const char* kAppScheme = "plumtrax-app";
inline constexpr const char* kAppHost = "localhost";

// "plumtrax-app://localhost"; registered as a secure scheme before the application starts.
QString app_origin();
void register_app_scheme();

struct Asset {
  QString resource;  // the embedded resource holding the bytes
  QByteArray mime;
};

// The entry for a request path: the path, path + ".html", path + "/index.html", then
// "index.html". Empty when not even the entry page is embedded.
std::optional<Asset> find_asset(const QString& path);
QByteArray mime_for(const QString& path);

class AssetHandler : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

}  // namespace pt::fw
