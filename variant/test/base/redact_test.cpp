#include "base/redact.h"

#include <gtest/gtest.h>

namespace {

TEST(RedactCredentials, Table)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"driver -r ref.fa -i in.bam", "driver -r ref.fa -i in.bam"},
        {"-i https://alice:s3cret@host.org/a.bam -t 2", "-i https://***@host.org/a.bam -t 2"},
        {"-i ftp://bob@host/x", "-i ftp://***@host/x"},
        // An '@' in the path is no user part.
        {"-i http://host/a@b.bam", "-i http://host/a@b.bam"},
        {"-i s3://bucket/a.bam?X-Amz-Algorithm=AWS4&X-Amz-Credential=AKIA/x&X-Amz-Signature=ab12",
         "-i s3://bucket/a.bam?X-Amz-Algorithm=AWS4&X-Amz-Credential=***&X-Amz-Signature=***"},
        {"https://acct.blob/c/a.bam?sv=2020&sig=XYZ%3D&se=1#frag",
         "https://acct.blob/c/a.bam?sv=2020&sig=***&se=1#frag"},
        {"oss://b/k?OSSAccessKeyId=id&Expires=1&Signature=s&security-token=t",
         "oss://b/k?OSSAccessKeyId=***&Expires=1&Signature=***&security-token=***"},
        {"--input=http://u:p@h/x?token=abc y", "--input=http://***@h/x?token=*** y"},
        {"plain :// text", "plain :// text"},
        {"http://u:p@h", "http://***@h"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redactCredentials(c.in), c.out) << c.in;
}

} // namespace
