/* qovaes
 *
 * The player's reports as they reach a bus: qvds posts each failure the
 * player notifies as a message in the "qova" domain, code 10, whose text
 * names the failure.  The plugin posts them, the sink bins turn decoding
 * errors into warnings, and applications recognise them; all of them take
 * the names from here.
 */
#ifndef QOVAESREPORT_H
#define QOVAESREPORT_H

#include <glib.h>
#include <string.h>

G_BEGIN_DECLS

#define QOVAES_REPORT_DOMAIN "qova"
#define QOVAES_REPORT_CODE 10

/* The texts, one per notification that is a failure: decoding error,
 * initialisation failure, decoding back at the file's start. */
#define QOVAES_REPORT_DECODE_ERROR "Decode-error"
#define QOVAES_REPORT_INIT_FAIL "Init-fail"
#define QOVAES_REPORT_RESTART "Re-start"

/* The element that posts them: qvds's type name. */
#define QOVAES_REPORT_SOURCE_TYPE "Gstqvds"

static inline GQuark
qovaes_report_domain (void)
{
  return g_quark_from_static_string (QOVAES_REPORT_DOMAIN);
}

/* TRUE when err is one of the player's reports; with text, that report. */
static inline gboolean
qovaes_report_is (const GError *err, const char *text)
{
  return err != NULL && err->domain == qovaes_report_domain ()
         && err->code == QOVAES_REPORT_CODE
         && (text == NULL || g_strcmp0 (err->message, text) == 0);
}

G_END_DECLS

#endif /* QOVAESREPORT_H */
