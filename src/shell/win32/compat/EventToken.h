/* The one type of the Windows SDK's EventToken.h that WebView2.h needs,
   which mingw-w64 does not ship. */
#pragma once

typedef struct EventRegistrationToken {
    __int64 value;
} EventRegistrationToken;
