/*
 * Runs the linked tests, with the patience notes added after GoogleMock's setup.
 */
#include "tests/support/PatienceNotes.h"

#include <gmock/gmock.h>

int main(int count, char** arguments)
{
    testing::InitGoogleMock(&count, arguments);
    NoteFailuresAfterSpentPatience();
    return RUN_ALL_TESTS();
}
