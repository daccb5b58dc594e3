/*
 * Interface of the e-mail relay: a headend hands it one message and
 * learns whether the relay took it.
 */

namespace cpp vornal.thrift.zvkserver.email
namespace py zvkserver_email

struct Email {
  1: list<string> toAddresses,
  2: string subject,
  3: string body
}

/* Served by the relay on ZVKSERVER_EMAIL_SRV_PORT. */
service EmailSrv {
  bool sendEmail(1: string headendSerial, 2: Email email)
}
