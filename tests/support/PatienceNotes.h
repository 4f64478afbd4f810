#pragma once

// Once a wait has run out of patience, every later wait gives up at once, so most failures after it only follow from
// it. From this call on, each such failure says so below its own message, and names the wait that ran out, so that a
// reader goes straight to the first failure. Call it after InitGoogleMock, which may change the printer that it
// follows.
void NoteFailuresAfterSpentPatience();
