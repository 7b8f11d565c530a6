/*
 * Serves the built page, stored as Qt resources under one prefix, to the web engine on the app's
 * own scheme and host. register_app_scheme declares the scheme as secure and CORS-enabled, and the
 * header requires it before the application starts. Each request reaches
 * AssetHandler::requestStarted, which accepts only GET on the app host. It resolves the path
 * through find_asset's fallbacks and replies with the whole file copied into memory, typed by
 * mime_for from its extension.
 */
#include "framework/assets.hpp"

#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace pt::fw {
namespace {

// Where the page's files are among the resources (a function: no static object is made before
// main, where nothing could catch its failure).
QString root() { return QStringLiteral(":/frontend"); }

// A folder among the resources also exists, so the isFile check keeps a path such as "/assets"
// from matching it and lets find_asset try its next candidate.
bool embedded(const QString& path) {
  QFileInfo info(root() + path);
  return info.exists() && info.isFile();
}

}  // namespace

QString app_origin() { return QString::fromLatin1(kAppScheme) + "://" + kAppHost; }

void register_app_scheme() {
  QWebEngineUrlScheme scheme(kAppScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

// The first suffix that matches wins, ignoring case, so "APP.JS" gives text/javascript; an
// extension not in the table is served as generic binary.
QByteArray mime_for(const QString& path) {
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html"},        {".js", "text/javascript"}, {".mjs", "text/javascript"}, {".css", "text/css"},
      {".json", "application/json"}, {".woff2", "font/woff2"},   {".woff", "font/woff"},      {".ttf", "font/ttf"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},  {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},    {".ico", "image/x-icon"},    {".txt", "text/plain"},
      {".map", "application/json"},
  };
  for (const auto& [ext, mime] : table)
    if (path.endsWith(QLatin1String(ext), Qt::CaseInsensitive)) return mime;
  return "application/octet-stream";
}

std::optional<Asset> find_asset(const QString& raw) {
  QString path = raw.startsWith('/') ? raw : "/" + raw;
  // A path that could climb out of the resource root falls back to the entry page: "a/../b"
  // becomes "/a/../b", contains "/../", and is replaced by "/".
  if (path.contains(QLatin1String("/../")) || path.endsWith(QLatin1String("/.."))) path = "/";
  // For "/docs" the candidates are "/docs", "/docs.html", "/docs/index.html", then "/index.html".
  // For "/" the bare root and "//index.html" are skipped, so "/.html" and then the entry page are
  // tried.
  for (const QString& candidate : {path, path + ".html", path + "/index.html", QStringLiteral("/index.html")}) {
    if (candidate != "/" && !candidate.contains(QLatin1String("//")) && embedded(candidate))
      return Asset{root() + candidate, mime_for(candidate)};
  }
  return std::nullopt;
}

void AssetHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  // Other methods, and this scheme under any other host, are denied rather than served.
  if (job->requestMethod() != "GET" || url.host() != kAppHost) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  auto asset = find_asset(url.path());
  if (!asset) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  QFile file(asset->resource);
  if (!file.open(QIODevice::ReadOnly)) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  // The buffer is parented to the job, so it lives as long as the engine reads the reply.
  auto* buffer = new QBuffer(job);
  buffer->setData(file.readAll());
  buffer->open(QIODevice::ReadOnly);
  job->reply(asset->mime, buffer);
}

}  // namespace pt::fw
