"""Credentials in each family's real form, their bodies drawn at random from a seeded
generator (never a real secret), and ordinary developer text that must come through
redaction whole."""
import random
import string

B62 = string.ascii_letters + string.digits
URLSAFE = B62 + "_-"
B64 = B62 + "+/"
HEX = "0123456789abcdef"
CRYPT64 = "./" + B62
BECH32_UPPER = "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L"


def _draw(rng, alphabet, n):
    """n characters of the alphabet holding a digit and both cases, those of them it has."""
    needs = [group for group in (string.digits, string.ascii_lowercase, string.ascii_uppercase)
             if any(ch in alphabet for ch in group)]
    while True:
        s = "".join(rng.choice(alphabet) for _ in range(n))
        if all(any(ch in group for ch in s) for group in needs):
            return s


def _pgp_block(rng):
    lines = ["".join(rng.choice(B64) for _ in range(64)) for _ in range(6)]
    return "\n".join(["-----BEGIN PGP PRIVATE KEY BLOCK-----", "", "lQOYBGX" + lines[0], *lines[1:], "=" +
                      _draw(rng, B64, 4), "-----END PGP PRIVATE KEY BLOCK-----"])


def _uuid(rng):
    return "-".join(_draw(rng, HEX, k) for k in (8, 4, 4, 4, 12))


def _any(rng, alphabet, n):
    return "".join(rng.choice(alphabet) for _ in range(n))


def _sas_signature(rng):
    raw = _draw(rng, B64, 43) + "="
    return raw.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")


# (family, text around the secret, the secret made from a random generator)
SHAPES = [
    ("google oauth client secret", "GOOGLE_CLIENT_SECRET is {} in the console",
     lambda r: "GOCSPX-" + _draw(r, URLSAFE, 28)),
    ("google access token", "the call sent Authorization {} to the API", lambda r: "ya29." + _draw(r, URLSAFE, 150)),
    ("google refresh token", "the refresh token {} expired", lambda r: "1//0" + _draw(r, URLSAFE, 99)),
    ("hugging face org token", "login with {} for the org", lambda r: "api_org_" + _draw(r, string.ascii_letters, 34)),
    ("pypi upload token", "twine upload -u __token__ with {} done",
     lambda r: "pypi-AgEIcHlwaS5vcmc" + _draw(r, URLSAFE, 160)),
    ("gitlab deploy token", "clone with {} today", lambda r: "gldt-" + _draw(r, URLSAFE, 20)),
    ("gitlab runner token", "register the runner with {} now", lambda r: "glrt-t1_" + _draw(r, URLSAFE, 20)),
    ("shopify admin token", "the app uses {} in prod", lambda r: "shpat_" + _draw(r, HEX, 32)),
    ("vault token", "use {} for the vault", lambda r: "hvs." + _draw(r, URLSAFE, 90)),
    ("vault token after a label and a blank", "VAULT_TOKEN {} vault kv get", lambda r: "hvs." + _draw(r, URLSAFE, 24)),
    ("atlassian api token", "jira calls with {} work",
     lambda r: "ATATT3xFfGF0" + _draw(r, URLSAFE, 170) + "=" + _draw(r, "0123456789ABCDEF", 8)),
    ("age secret key", "the key file holds {} only", lambda r: "AGE-SECRET-KEY-1" + _draw(r, BECH32_UPPER, 58)),
    ("databricks token", "databricks configure with {} now", lambda r: "dapi" + _draw(r, HEX, 32)),
    ("postman api key", "the collection runs with {} nightly",
     lambda r: "PMAK-" + _draw(r, HEX, 24) + "-" + _draw(r, HEX, 34)),
    ("grafana service account token", "the dashboard pushes with {} now",
     lambda r: "glsa_" + _draw(r, B62, 32) + "_" + _draw(r, HEX, 8)),
    ("supabase access token", "supabase login with {} works", lambda r: "sbp_" + _draw(r, HEX, 40)),
    ("notion integration token", "the notion client uses {} here",
     lambda r: "ntn_" + _draw(r, string.digits, 11) + _draw(r, B62, 35)),
    ("linear api key", "linear sync uses {} daily", lambda r: "lin_api_" + _draw(r, B62, 40)),
    ("twilio api key", "twilio sends with {} each time", lambda r: "SK" + _draw(r, HEX, 32)),
    ("mailgun api key", "mail goes out with {} again", lambda r: "key-" + _draw(r, HEX, 32)),
    ("discord bot token", "the bot logs in with {} at boot",
     lambda r: "MT" + _draw(r, B62, 24) + "." + _draw(r, URLSAFE, 6) + "." + _draw(r, URLSAFE, 38)),
    ("pgp private key block", "the key:\n{}\nwas exported", _pgp_block),
    ("azure shared access key",
     "Endpoint=sb://shop.servicebus.windows.net/;SharedAccessKeyName=Root;SharedAccessKey={};EntityPath=q",
     lambda r: _draw(r, B64, 43) + "="),
    ("azure sas signature", "https://shop.blob.core.windows.net/c/b.txt?sv=2022-11-02&sp=r&sig={}&se=2030",
     _sas_signature),
    ("curl user and password", "curl -u ana:{} https://api.example.com/v1", lambda r: _draw(r, B62, 14)),
    ("mysql password", "mysql -h db.internal -u app -p{} shop", lambda r: _draw(r, B62, 14)),
    ("mariadb dump password", "mariadb-dump -u root -p{} shop > dump.sql", lambda r: _draw(r, B62, 12)),
    ("sshpass password", "sshpass -p {} ssh deploy@10.0.0.5", lambda r: _draw(r, B62, 12)),
    ("password flag", "mongosh --username app --password {} mongodb://db", lambda r: _draw(r, B62, 12)),
    ("password flag with equals", "docker login --username ana --password={} ghcr.io",
     lambda r: _draw(r, string.ascii_lowercase, 12)),
    ("url user and password", "mongodb://app:{}@db.internal:27017/shop", lambda r: _draw(r, B62, 16)),
    ("DB_PASS", "export DB_PASS={} && ./run", lambda r: _draw(r, B62, 20)),
    ("ACCESS_KEY", "ACCESS_KEY={} in the env", lambda r: _draw(r, B62, 24)),
    ("quoted label with a fat arrow", "'client_credentials' => '{}',", lambda r: _draw(r, B64, 32)),
    ("yaml auth", "app:\n  auth: {}\n", lambda r: _draw(r, B62, 18)),
    ("signature after a blank", "the webhook signature {} matched", lambda r: _draw(r, HEX, 24)),
    ("go short assignment", 'privateKey := "{}"', lambda r: _draw(r, B64, 40)),
    ("go short assignment of a token", 'token := "{}" // from the vault', lambda r: _draw(r, B62, 10)),
    ("pwd label", "PGPWD {} for psql", lambda r: _draw(r, B62, 16)),
    ("htpasswd bcrypt", "ana:{}\n", lambda r: "$2y$05$" + _draw(r, CRYPT64, 53)),
    ("bcrypt", "the stored hash {} matches", lambda r: "$2b$12$" + _draw(r, CRYPT64, 53)),
    ("argon2", "hash={}", lambda r: "$argon2id$v=19$m=65536,t=3,p=4$" + _draw(r, B64, 22) + "$" + _draw(r, B64, 43)),
    ("sha512-crypt shadow line", "root:{}:19000:0:99999:7:::",
     lambda r: "$6$" + _draw(r, CRYPT64, 16) + "$" + _draw(r, CRYPT64, 86)),
    ("htpasswd apr1", "ana:{}", lambda r: "$apr1$" + _draw(r, CRYPT64, 8) + "$" + _draw(r, CRYPT64, 22)),
    ("htpasswd sha", "ana:{}", lambda r: "{SHA}" + _draw(r, B64, 27) + "="),
    # kin of those families
    ("npm token", "//registry.npmjs.org/:_authToken {} set", lambda r: "npm_" + _draw(r, B62, 36)),
    ("docker hub token", "docker login -u ana with {} now", lambda r: "dckr_pat_" + _draw(r, URLSAFE, 27)),
    ("rubygems key", "gem push with {} now", lambda r: "rubygems_" + _draw(r, HEX, 48)),
    ("circleci token", "circleci uses {} in CI", lambda r: "CCIPAT_" + _draw(r, B62, 22) + "_" + _draw(r, HEX, 40)),
    ("buildkite token", "the agent reads {} at start", lambda r: "bkua_" + _draw(r, HEX, 40)),
    ("slack app token", "socket mode with {} enabled", lambda r: "xapp-1-A0" + _draw(r, B62, 9) + "-" + _draw(r, B62, 50)),
    ("ai provider key", "ask with {} here", lambda r: "sk-ant-api03-" + _draw(r, URLSAFE, 93) + "AA"),
    ("groq key", "the agent uses {} now", lambda r: "gsk_" + _draw(r, B62, 52)),
    ("doppler token", "doppler run with {} set", lambda r: "dp.pt." + _draw(r, B62, 43)),
    ("terraform cloud token", "credentials file holds {} now",
     lambda r: _draw(r, B62, 14) + ".atlasv1." + _draw(r, URLSAFE, 67)),
    ("azure ad client secret", "the app registration secret {} expires",
     lambda r: _draw(r, B62, 3) + "8Q~" + _draw(r, URLSAFE, 34)),
    ("new relic key", "the agent ships with {} set", lambda r: "NRAK-" + _draw(r, string.ascii_uppercase + string.digits, 27)),
    ("fly token", "fly deploy with {} now", lambda r: "fo1_" + _draw(r, URLSAFE, 43)),
    ("square secret", "square pays with {} now", lambda r: "sq0csp-" + _draw(r, URLSAFE, 43)),
    ("unknown vendor prefixed token", "the webhook was signed by {} today", lambda r: "acme_live_" + _draw(r, B62, 32)),
    ("unknown upper-case prefixed token", "set it to {} today", lambda r: "XYZ-" + _draw(r, B62, 40)),
    # passwords of any length after a name that says so
    ("short DB_PASS", "export DB_PASS={} && ./run", lambda r: _draw(r, B62, 14)),
    ("odbc Pwd", "Driver={{ODBC Driver 18}};Server=db;Uid=app;Pwd={};Encrypt=yes", lambda r: _draw(r, B62, 12)),
    ("yaml pass", "db:\n  user: app\n  pass: {}\n", lambda r: _draw(r, B62, 10)),
    ("camel-case password name, quoted", 'const dbPassword = "{}";', lambda r: _draw(r, B62 + "!@#", 11)),
    ("passphrase", "GPG_PASSPHRASE={} gpg --batch", lambda r: _draw(r, B62, 9)),
    ("secrets with a fat arrow", "'secrets' => '{}',", lambda r: _draw(r, B62, 8)),
    # passwords in commands and configuration files
    ("docker login -p", "docker login -u ana -p {} registry.example.com", lambda r: _draw(r, B62, 16)),
    ("redis-cli -a", "redis-cli -h cache.internal -a {} ping", lambda r: _draw(r, B62, 12)),
    ("sqlcmd -P", "sqlcmd -S db.internal -U sa -P {} -Q 'select 1'", lambda r: _draw(r, B62, 12)),
    ("ldapsearch -w", "ldapsearch -x -D cn=admin,dc=example,dc=org -w {} -b dc=example,dc=org",
     lambda r: _draw(r, B62, 10)),
    ("smbclient user%password", "smbclient //files/share -U 'ana%{}' -c ls", lambda r: _draw(r, B62, 10)),
    ("openssl -passin pass:", "openssl pkcs12 -in cert.p12 -passin pass:{} -nodes", lambda r: _draw(r, B62, 10)),
    ("mongosh -p", "mongosh mongodb://db:27017 -u admin -p {} --authenticationDatabase admin",
     lambda r: _draw(r, B62, 12)),
    ("zip -P", "zip -r -P {} backup.zip data/", lambda r: _draw(r, B62, 10)),
    ("htpasswd -b", "htpasswd -bc /etc/nginx/.htpasswd ana {} && nginx -s reload", lambda r: _draw(r, B62, 10)),
    ("rabbitmqctl add_user", "rabbitmqctl add_user app {} && rabbitmqctl set_user_tags app",
     lambda r: _draw(r, B62, 12)),
    ("wget --http-password", "wget --http-user=ana --http-password={} https://files.example.com/a.tgz",
     lambda r: _draw(r, B62, 10)),
    (".netrc password", "machine api.example.com\n  login ana\n  password {}\n", lambda r: _draw(r, B62, 12)),
    (".pgpass line", "db.internal:5432:shop:app:{}\n", lambda r: _draw(r, B62, 14)),
    ("vault unseal key", "Unseal Key 1: {}\nUnseal Key 2: x", lambda r: _draw(r, B64, 44)),
    # vendor forms from the scanners' catalogues
    ("bitbucket app password in a url", "git clone https://ana:{}@bitbucket.org/x/y.git",
     lambda r: "ATBB" + _draw(r, B62, 32)),
    ("bitbucket app password", "the app password {} was made", lambda r: "ATBB" + _draw(r, B62, 32)),
    ("google cloud hmac access id", "HMAC access id {} created",
     lambda r: "GOOG1E" + _draw(r, string.ascii_uppercase + string.digits, 55)),
    ("alibaba access key", "aliyun configure --access-key-id {} done", lambda r: "LTAI" + _draw(r, B62, 20)),
    ("okta api token", "curl -H 'Authorization: SSWS {}' https://x.okta.com/api/v1/users",
     lambda r: "00" + _draw(r, URLSAFE, 40)),
    ("salesforce session id", "sid={} for the org",
     lambda r: "00D" + _draw(r, B62, 15) + "!" + _draw(r, B62 + ".", 96)),
    ("firebase server key", "FCM key {} in the console",
     lambda r: "AAAA" + _draw(r, URLSAFE, 7) + ":APA91b" + _draw(r, URLSAFE, 134)),
    ("azure devops pat", "the PAT {} expires",
     lambda r: _draw(r, B62, 52) + "JQQJ99AB" + _draw(r, B62, 16) + "AZDO" + _draw(r, B62, 4)),
    ("plaid access token", "token {} from the link flow", lambda r: "access-sandbox-" + _uuid(r)),
    ("dropbox short-lived token", "dropbox {} token", lambda r: "sl.u." + _draw(r, URLSAFE, 140)),
    ("dropbox long-lived token", "dropbox uses {} now",
     lambda r: _draw(r, B62, 11) + "AAAAAAAAAA" + _draw(r, URLSAFE, 43)),
    ("yandex api key", "yc uses {} now", lambda r: "AQVN" + _draw(r, URLSAFE, 36)),
    ("yandex oauth token", "yandex oauth {} now", lambda r: "y0_Ag" + _draw(r, URLSAFE, 53)),
    ("azure storage account key", "the portal shows {} for the account",
     lambda r: _draw(r, B62, 3) + _draw(r, B64, 73) + "+ASt" + _draw(r, B64, 5) + "Q=="),
    ("aws session token", "AWS_SESSION_TOKEN is {} here", lambda r: "IQoJb3JpZ2luX2Vj" + _draw(r, B64, 300)),
    ("sonarqube token", "sonar scanner uses {} now", lambda r: "squ_" + _draw(r, HEX, 40)),
    ("planetscale password", "the branch password {} works", lambda r: "pscale_pw_" + _draw(r, URLSAFE, 43)),
    ("kubeconfig client-key-data", "users:\n- name: a\n  user:\n    client-key-data: {}\n",
     lambda r: "LS0tLS1CRUdJTi" + _draw(r, B64, 80) + "="),
    ("json web key private member", '{{"kty":"EC","crv":"P-256","x":"abc","d":"{}"}}', lambda r: _draw(r, URLSAFE, 43)),
    ("postgresql scram verifier", "rolpassword = {}",
     lambda r: "SCRAM-SHA-256$4096:" + _draw(r, B64, 24) + "$" + _draw(r, B64, 43) + "=:" + _draw(r, B64, 43) + "="),
    ("mysql password hash", "| app | {} |", lambda r: "*" + _draw(r, "0123456789ABCDEF", 40)),
    ("azure ad client secret starting with _", "client secret {} set",
     lambda r: "_" + _any(r, B62, 2) + "8Q~" + _draw(r, URLSAFE, 34)),
    ("public id prefix after a secret name", "secret: pi_{}", lambda r: _draw(r, B62, 24)),
]

ORDINARY = [
    "Renamed snake_case_function_name to fetch_user_by_id2 and MAX_RETRY_COUNT stays 5.",
    "test_login_flow_v2_enabled and useEffect(() => {}, []) and __init__ were touched.",
    "Edited /home/ana/projects/api2/src/handlers/login_v2.py and src/components/Button2.tsx today.",
    r"The build lands in C:\Users\ana\AppData\Local\Temp\build_2024 on Windows.",
    "See https://github.com/org/repo/pull/1234#issuecomment-987654321 and https://example.com/a?q=1&page=2.",
    "Connect to postgresql://db.internal:5432/shop or https://host:443/a@b without credentials.",
    "Request 550e8400-e29b-41d4-a716-446655440000 and 6BA7B810-9DAD-11D1-80B4-00C04FD430C8 failed.",
    "the session key 550e8400-e29b-41d4-a716-446655440000 is only an id",
    "Commit 4e1d0c2 and 9fceb02d0ae5 fixed it; git log --oneline shows both.",
    "Bump numpy==1.26.4, v2.0.0-rc.1+build.5 and 1.2.3 in the lock file.",
    "The payload aGVsbG8gd29ybGQ= decodes to hello world; SGVsbG8sIFdvcmxkISBUaGlzIGlzIGEgdGVzdC4= too.",
    "Colours #ff00aa, #FFF and rgb(255, 0, 170) come from the theme.",
    "Numbers 1234567890123456, 3.14159 and 0x7fff5fbff8a0 appear in the log.",
    "Mail ana.silva2024@example.com or ops@example.org about it.",
    "Reset your password from the settings page, then request a new token.",
    "The token count was 4096; the password field is required; API keys are rotated monthly.",
    "Use a passkey or an access token for the auth flows; the key idea is to sign each request.",
    "max_tokens: 4096 and auth: src/auth/login2.py and token 12345678901234567890 stay.",
    "docker run -u 1000:1000 -p 8080:80 nginx and kubectl get pods -n kube-system work.",
    "mysql -u root -p shop asks for the password; curl -s https://api.example.com/health answers.",
    "Run sshpass only with -e; pass the --password flag when prompted.",
    "uses sk-learn-compatible-transformers and the x-api-key header; GitHub tokens start with ghp_.",
    "node_modules/.bin/tsc --build tsconfig.json and package-lock.json changed.",
    "In Go, x := 5 and err := run(ctx) stay, as does tokens := len(words).",
    "The primary_key_column_name and private_static_final_value names stay as written.",
    # cloud object keys, CI output, names in code and object ids
    's3.put_object(Bucket="shop-assets", Key="uploads/2024/11/invoice-8842-final.pdf", Body=data)',
    "Cache restored from key: node-cache-Linux-x64-npm-7f3c9a1b2d4e",
    "CI: Cache saved with key: Linux-pip-3.13-requirements-Abc12Def34Gh",
    "primaryKey: UserAccountId2024Index",
    "auth: OAuth2ClientCredentialsFlow2",
    "Our sortKey is CreatedAtTimestamp2024 and partitionKey is TenantIdHashBucket7.",
    "The idempotencyKey header is order-2024-11-03-0042-retry-1.",
    "auth: src/auth/OAuthCallbackHandler2.tsx and key: config/keys/README2.md",
    "Object key photos/2023/summer/IMG_20230715_142233.jpg and thumbs/IMG_20230715_142233_small.webp",
    "arn:aws:s3:::shop-assets/uploads/2024/report.pdf and i-0abcd1234ef567890 in sg-0a1b2c3d",
    "gs://shop-backups/db/2024-11-03T02-00-00Z/base.tar.gz was uploaded",
    "Created PaymentIntent pi_3MtwBwLkdIwHu7ix28a3tqPa for cus_NffrFeUfNV2Hib",
    "Subscription sub_1MowQVLkdIwHu7ixeRlqHVzs renewed; charge ch_3MmlLrLkdIwHu7ix0snN0B15 settled.",
    "response id chatcmpl-8xYzAbCdEf0123456789GhIjKlMnOp, model gpt-4o",
    '{"id": "msg_01XFDUDYJgAACzvnptvVoYEL", "type": "message"}',
    '{"type": "tool_use", "id": "toolu_01A09q90qw90lq917835lq9", "name": "Bash"}',
    "thread_abc123XYZ789defGHI456jkl and run_Xk29fjQm3Lp8Zr7tWqYu in the assistants API.",
    "The GraphQL node PR_kwDOAbCdEf5aB3cD9eFgHi and issue I_kwDOAbCdEf5aB3cD9eF",
    "Video ID dQw4w9WgXcQ and playlist PLFgquLnL59alCl_2TQvOiD5Vgm1hCaGSI are public.",
    # CSS, public keys, shell and placeholders
    '<div class="Button_primary__3xK9q sc-AxjAm kKLmJoAbcdef css-1hwfws3">',
    ".btn-primary:hover { background: #0d6efd; border-color: rgba(13,110,253,.5); }",
    "@media (max-width: 768px) { .grid-cols-3 { grid-template-columns: repeat(1, minmax(0, 1fr)); } }",
    "publicKey: MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE4f2Zx9QkP3mLr7tW",
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGq2rL9sPzX3vT7kYm8bN4cQ1wE5jH6uF0aD2sR9tLpM ana@laptop",
    "export PWD=/home/ana/projects/shop && cd $PWD",
    "DB_PASS=${DB_PASS:-changeme} docker compose up",
    "let pass = getPassword(); if (!pass) return;",
    "docker login ghcr.io -u ana --password-stdin < token.txt",
    "redis-cli -h cache.internal -a $REDIS_PASSWORD ping",
    "mysql -u root -p shop < dump.sql",
    "htpasswd -c /etc/nginx/.htpasswd ana asks for the password twice; rabbitmqctl list_users shows them.",
    "Use `openssl req -new -key server.key -out server.csr -passin env:KEY_PASS` to make the request.",
    # code in several languages, logs and CI output
    "fn verify_password(hash: &str, candidate: &str) -> bool { argon2::verify_encoded(hash, candidate.as_bytes()).unwrap_or(false) }",
    "public static String secretKeyFor(String tenantId) { return vault.read(tenantId); }",
    "SELECT id, email FROM users WHERE password_hash IS NULL AND created_at > now() - interval '7 days';",
    "kubectl get secret db-creds -o jsonpath='{.data.password}' | base64 -d",
    "The tests pass: 42 passed, 0 failed in 3.2s",
    "PASS src/auth/login.test.ts (2.34 s) and FAIL src/cart/cart.test.ts",
    "2024-05-01T10:22:33.123Z INFO  request_id=req_7Hx9Kq2m latency_ms=42 path=/api/v1/orders",
    'npm ERR! code E401 npm ERR! Unable to authenticate, need: Basic realm="GitHub Package Registry"',
    "Step 4/12 : RUN pip install --no-cache-dir -r requirements.txt ---> Running in 3f2a1b4c5d6e",
    "pnpm install --frozen-lockfile && pnpm -r build && turbo run test --filter=@shop/api",
    "git rebase -i HEAD~3 && git push --force-with-lease origin feature/login-v2",
    'Traceback (most recent call last): File "/app/main.py", line 42, in <module> KeyError: \'STRIPE_WEBHOOK_SECRET\'',
    # prose about secrets
    "The private keyword in TypeScript, a private key file path ~/.ssh/id_ed25519, and private: true in package.json.",
    "Set the access level to read-only; access: public in .npmrc publishConfig.",
    "The signature field is base64; sig: see RFC 7515 section 5.",
    "Bearer tokens expire after 3600 seconds; refresh with the refresh endpoint.",
    "Secret scanning found 0 results; secrets: inherit in the reusable workflow.",
    "key: value pairs are stored in a Map<String, Object>; the key is a UUID string.",
    "The password must be 12 characters long; a passphrase is better.",
    "See password-reset.component.ts and the PasswordResetService2 class.",
]


def secret_cases(seed=40):
    """(family, text, secret) for every shape, with bodies from one seeded generator."""
    rng = random.Random(seed)
    cases = []
    for family, around, make in SHAPES:
        secret = make(rng)
        cases.append((family, around.replace("{}", secret), secret))
    return cases
