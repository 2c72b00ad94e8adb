#!/usr/bin/env python3
"""Signs requests recorded by the upload tests' gate again with botocore's Signature Version 4
(the signer of the AWS SDK for Python, Debian's python3-botocore) and compares the signatures.

Reads a JSON list on standard input, each item {"method", "url", "headers" (the signed headers,
names lower case), "date" (x-amz-date), "region", "key", "secret", "signature"}. Prints one line
per request that disagrees and exits 1 when one does; exits 77 when botocore is missing.
"""
import json
import sys

try:
    from botocore.auth import S3SigV4Auth
    from botocore.awsrequest import AWSRequest
    from botocore.credentials import Credentials
except ImportError:
    print("botocore is not installed (python3-botocore)")
    sys.exit(77)

disagreements = 0
for index, item in enumerate(json.load(sys.stdin)):
    request = AWSRequest(method=item["method"], url=item["url"], headers=item["headers"])
    request.context["timestamp"] = item["date"]
    auth = S3SigV4Auth(Credentials(item["key"], item["secret"]), "s3", item["region"])
    canonical = auth.canonical_request(request)
    signature = auth.signature(auth.string_to_sign(request, canonical), request)
    if signature != item["signature"]:
        disagreements += 1
        print(f"request {index} ({item['method']} {item['url']}): botocore signs {signature}, "
              f"the request carries {item['signature']}; canonical request:\n{canonical}")
sys.exit(1 if disagreements else 0)
