// The one list of which fields each kind of event carries, walked by every
// form an event goes out in.
#include "storage/events.h"

namespace storage {

// Calls the visitor field by field in a fixed order: the common fields, those of the kind, then
// the error. The time text lives on this call's stack, so a visitor that keeps it must copy it.
void visitEventFields(const Event &event, const EventFieldVisitor &visitor)
{
    void *const c = visitor.context;
    char time[kEventTimeSize] = "";
    // A failed format may leave a cut text behind; the field then goes out empty.
    if (formatEventTime(event.timeMs, time, sizeof time) != 0)
        time[0] = '\0';
    visitor.count(c, "seq", event.seq);
    visitor.text(c, "time", time);
    visitor.number(c, "device", event.device);
    visitor.text(c, "kind", eventKindName(event.kind));
    switch (event.kind) {
    case EventKind::granted:
    case EventKind::refused:
    case EventKind::queued:
    case EventKind::lost:
    case EventKind::retryGranted:
    case EventKind::retryRefused:
    case EventKind::grantedOffline:
        visitor.text(c, "card", event.card);
        visitor.number(c, "check_ms", event.checkMs);
        // A negative light leaves out relay too, whatever relay holds; light 0 still sends both.
        if (event.light >= 0) {
            visitor.number(c, "light", event.light);
            visitor.number(c, "relay", event.relay);
        }
        break;
    case EventKind::started:
        visitor.text(c, "version", event.subject);
        break;
    case EventKind::management:
        visitor.text(c, "command", event.subject);
        visitor.text(c, "peer", event.source);
        // Empty in events stored before the client column existed, and then left out.
        if (event.client[0] != '\0')
            visitor.text(c, "client", event.client);
        break;
    case EventKind::settingsChanged:
        visitor.text(c, "setting", event.subject);
        visitor.text(c, "server", event.source);
        break;
    case EventKind::offlineCleared:
        visitor.text(c, "cards", event.subject);
        break;
    case EventKind::readerSilent:
    case EventKind::readerBack:
    case EventKind::serviceDown:
    case EventKind::serviceUp:
        break;
    }
    // Outside the switch, so an event of any kind can carry an error.
    if (event.error[0] != '\0')
        visitor.text(c, "error", event.error);
}

}  // namespace storage
