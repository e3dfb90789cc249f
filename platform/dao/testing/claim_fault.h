// Test support: a claim whose reply is lost.  The next Database::ClaimRows
// runs its statement to the end (the rows are claimed and committed) and
// then fails with 3151, as when the connection drops between the commit
// and its reply.  Process-wide, one shot.
#pragma once

namespace dao::testing {

void LoseNextClaimReply();

}  // namespace dao::testing
