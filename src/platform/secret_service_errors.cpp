#include "platform/secret_service_errors.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace tw::platform {

namespace {

const char* const kLabel = "Secret Service";

std::string explanation(SecretFailure failure) {
  switch (failure) {
    case SecretFailure::Dismissed:
      return "已取消系统授权。准备好后可以再次解锁。";
    case SecretFailure::TimedOut:
      return "系统授权等待超时。准备好后可以再次解锁。";
    case SecretFailure::Locked:
      return "系统未允许本次密钥环授权交互。请在已登录的桌面会话中打开 Tarnwheel 后重试。";
    case SecretFailure::Denied:
      return "系统未通过密钥环授权。请确认「登录」密钥环已解锁，重试并在系统提示中允许 "
             "Tarnwheel 访问。";
    case SecretFailure::NoService:
    case SecretFailure::NoDefaultCollection:
      return "系统无法访问默认密钥环。请确认桌面会话中运行着 Secret Service（如 GNOME "
             "密钥环），并检查「登录」密钥环是否可用。";
    default:
      return {};
  }
}

}  // namespace

SecretFailure classifySecretError(std::string_view domain, int code) {
  if (domain == g_quark_to_string(SECRET_ERROR)) {
    switch (code) {
      case SECRET_ERROR_IS_LOCKED:
        return SecretFailure::Locked;
      case SECRET_ERROR_NO_SUCH_OBJECT:
        return SecretFailure::NotFound;
      default:
        return SecretFailure::Other;
    }
  }
  if (domain == g_quark_to_string(G_DBUS_ERROR)) {
    switch (code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_BAD_ADDRESS:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_NO_NETWORK:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_FILE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return SecretFailure::NoService;
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
        return SecretFailure::Denied;
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return SecretFailure::TimedOut;
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return SecretFailure::NotFound;
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
        return SecretFailure::NoService;  // something else holds the name
      default:
        return SecretFailure::Other;
    }
  }
  if (domain == g_quark_to_string(G_IO_ERROR)) {
    switch (code) {
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_CONNECTION_CLOSED:
        return SecretFailure::NoService;
      case G_IO_ERROR_PERMISSION_DENIED:
        return SecretFailure::Denied;
      case G_IO_ERROR_CANCELLED:  // only our own deadline cancels a call
      case G_IO_ERROR_TIMED_OUT:
        return SecretFailure::TimedOut;
      default:
        // GLib reports a missing or unusable bus address as a plain failure.
        return SecretFailure::NoService;
    }
  }
  return SecretFailure::Other;
}

Error secretServiceError(SecretFailure failure, std::string_view detail) {
  switch (failure) {
    case SecretFailure::Locked:
    case SecretFailure::Denied:
      return ErrVaultLocked;
    case SecretFailure::NotFound:
      return ErrCredentialMissing;
    default:
      break;
  }
  std::string what;
  switch (failure) {
    case SecretFailure::NoService:
      what = "会话总线上没有可用的 Secret Service";
      break;
    case SecretFailure::NoDefaultCollection:
      what = "没有默认密钥环";
      break;
    case SecretFailure::TimedOut:
      what = "等待超时";
      break;
    case SecretFailure::Dismissed:
      what = "授权已取消";
      break;
    case SecretFailure::Undecodable:
      what = "凭证内容无法读取";
      break;
    default:
      what = "调用失败";
      break;
  }
  if (!detail.empty()) what += "：" + std::string(detail);
  return ErrVaultUnavailable.rewrap(ErrVaultUnavailable.message() + "（" + kLabel + " " + what +
                                    "）");
}

Error authorizedSecretServiceError(SecretFailure failure, std::string_view detail) {
  std::string why = explanation(failure);
  if (why.empty()) return secretServiceError(failure, detail);
  std::string text = ErrVaultUnavailable.message() + "。" + why + "（" + kLabel;
  if (!detail.empty()) text += "：" + std::string(detail);
  text += "）";
  return ErrVaultUnavailable.rewrap(std::move(text));
}

}  // namespace tw::platform
