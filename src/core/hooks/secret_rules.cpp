#include "secret_rules.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cctype>
#include <vector>
#include <string_view>

#include "tolvane/origin/origin.hpp"

namespace tolvane::hooks {
namespace {

using origin::is_space;

// Key forms by their fixed prefix, and password hashes, each written once in a
// small subset of the host's regular expressions that both the scanner below and
// the host's engine read: "\b" first for a word boundary, "[...]" with an optional
// {m}, {m,} or {m,n}, any other character literal, and a final "!" meaning the
// last run must end there. A run of more than one length is always followed by a
// character outside its class, so that the first match the host's engine finds,
// backtracking, is the one taken greedily here.
constexpr std::string_view KNOWN_FORMS[] = {
    // cloud providers
    R"(\bABIA[A-Z0-9]{16}!)", R"(\bACCA[A-Z0-9]{16}!)", R"(\bGOCSPX-[A-Za-z0-9_-]{28}!)",
    R"(\bya29.[A-Za-z0-9_-]{20,})", R"(\b1//[A-Za-z0-9_-]{40,})",
    R"(\b[A-Za-z0-9_][A-Za-z0-9_~.]{2}[0-9]Q~[A-Za-z0-9_~.-]{31,34}!)",
    R"(\b[A-Za-z0-9]{14}.atlasv1.[A-Za-z0-9_=-]{60,70}!)", R"(\bhvs.[A-Za-z0-9_-]{24,})",
    R"(\bhvb.[A-Za-z0-9_-]{24,})", R"(\bhvr.[A-Za-z0-9_-]{24,})", R"(\bdp.pt.[A-Za-z0-9]{40,})",
    R"(\bdp.st.[A-Za-z0-9._-]{40,})", R"(\bdapi[a-f0-9]{32}!)", R"(\btskey-[A-Za-z0-9_-]{20,})",
    R"(\bpul-[a-f0-9]{40}!)", R"(\bHRKU-[A-Za-z0-9_-]{20,})", R"(\bnfp_[A-Za-z0-9]{36}!)",
    R"(\bfo1_[A-Za-z0-9_-]{43}!)", R"(\bfm2_[A-Za-z0-9+/=_-]{40,})", R"(\bdoo_v1_[a-f0-9]{64}!)",
    R"(\bdor_v1_[a-f0-9]{64}!)",
    // continuous integration and code hosts
    R"(\bCCIPAT_[A-Za-z0-9]{22}_[a-f0-9]{40}!)", R"(\bbkua_[a-f0-9]{40}!)", R"(\bgldt-[A-Za-z0-9_-]{20,})",
    R"(\bglrt-[A-Za-z0-9_-]{20,})", R"(\bglptt-[A-Za-z0-9_-]{20,})", R"(\bglft-[A-Za-z0-9_-]{20,})",
    R"(\bglimt-[A-Za-z0-9_-]{20,})", R"(\bglcbt-[A-Za-z0-9_-]{20,})", R"(\bgloas-[A-Za-z0-9_-]{20,})",
    R"(\bglsoat-[A-Za-z0-9_-]{20,})", R"(\bglagent-[A-Za-z0-9_-]{20,})", R"(\bglffct-[A-Za-z0-9_-]{20,})",
    R"(\bGR1348941[A-Za-z0-9_-]{20,})",
    // package registries
    R"(\bpypi-AgE[A-Za-z0-9_-]{50,})", R"(\bnpm_[A-Za-z0-9]{36}!)", R"(\brubygems_[a-f0-9]{48}!)",
    R"(\boy2[a-z0-9]{43}!)", R"(\bdckr_pat_[A-Za-z0-9_-]{27,})", R"(\bdckr_oat_[A-Za-z0-9_-]{27,})",
    R"(\bcio[A-Za-z0-9]{32}!)", R"(\bAKCp[A-Za-z0-9]{69}!)", R"(\bCLOJARS_[a-z0-9]{60}!)",
    R"(\bapi_org_[A-Za-z]{34}!)",
    // chat services
    R"(\bxoxe.[A-Za-z0-9_-]{20,})", R"(\bxoxe-[A-Za-z0-9_-]{20,})", R"(\bxapp-[A-Za-z0-9_-]{20,})",
    R"(\b[MNO][A-Za-z0-9_-]{23,25}.[A-Za-z0-9_-]{6}.[A-Za-z0-9_-]{27,})",
    R"(\bdiscord.com/api/webhooks/[0-9]{17,20}/[A-Za-z0-9_-]{60,})",
    R"(\bdiscordapp.com/api/webhooks/[0-9]{17,20}/[A-Za-z0-9_-]{60,})",
    // hosted services
    R"(\bshpat_[a-fA-F0-9]{32}!)", R"(\bshpca_[a-fA-F0-9]{32}!)", R"(\bshppa_[a-fA-F0-9]{32}!)",
    R"(\bshpss_[a-fA-F0-9]{32}!)", R"(\bATATT3[A-Za-z0-9_=-]{50,})",
    R"(\bAGE-SECRET-KEY-1[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58}!)", R"(\bPMAK-[a-f0-9]{24}-[a-f0-9]{34}!)",
    R"(\bglsa_[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}!)", R"(\bglc_[A-Za-z0-9+/=]{32,})", R"(\bsbp_[a-f0-9]{40}!)",
    R"(\bntn_[A-Za-z0-9]{46}!)", R"(\blin_api_[A-Za-z0-9]{40}!)", R"(\blin_oauth_[a-f0-9]{64}!)",
    R"(\bSK[0-9a-f]{32}!)", R"(\bkey-[0-9a-f]{32}!)", R"(\bgsk_[A-Za-z0-9]{52}!)", R"(\br8_[A-Za-z0-9]{37}!)",
    R"(\bpplx-[A-Za-z0-9]{48}!)", R"(\bxai-[A-Za-z0-9]{80}!)", R"(\blsv2_pt_[a-f0-9]{32}_[a-f0-9]{10}!)",
    R"(\blsv2_sk_[a-f0-9]{32}_[a-f0-9]{10}!)", R"(\bpcsk_[A-Za-z0-9_-]{40,})", R"(\bfigd_[A-Za-z0-9_-]{40,})",
    R"(\bCFPAT-[A-Za-z0-9_-]{43}!)", R"(\bsntrys_[A-Za-z0-9+/=_]{50,})", R"(\bsntryu_[a-f0-9]{64}!)",
    R"(\bNRAK-[A-Z0-9]{27}!)", R"(\bsq0atp-[A-Za-z0-9_-]{22}!)", R"(\bsq0csp-[A-Za-z0-9_-]{43}!)",
    R"(\bEAAA[A-Za-z0-9_-]{60,})", R"(\bshippo_live_[a-f0-9]{40}!)", R"(\bshippo_test_[a-f0-9]{40}!)",
    R"(\bpat[A-Za-z0-9]{14}.[a-f0-9]{64}!)",
    // code hosts and chat services
    R"(\bghp_[A-Za-z0-9]{20,})", R"(\bgho_[A-Za-z0-9]{20,})", R"(\bghu_[A-Za-z0-9]{20,})",
    R"(\bghs_[A-Za-z0-9]{20,})", R"(\bghr_[A-Za-z0-9]{20,})", R"(\bgithub_pat_[A-Za-z0-9_]{20,})",
    R"(\bxox[abposr]-[A-Za-z0-9-]{10,})", R"(\bglpat-[A-Za-z0-9_-]{20,})", R"(\bATBB[A-Za-z0-9]{32}!)",
    R"(\bATCTT3[A-Za-z0-9_=-]{50,})", R"(\b_gitlab_session=[0-9a-z]{32}!)",
    R"(\bsgp_[a-fA-F0-9]{16}_[a-fA-F0-9]{40}!)", R"(\bsgp_local_[a-fA-F0-9]{40}!)", R"(\bsgp_[a-fA-F0-9]{40}!)",
    R"(\bsqu_[a-f0-9]{40}!)", R"(\bsqp_[a-f0-9]{40}!)", R"(\bsqa_[a-f0-9]{40}!)",
    R"(\b[A-Za-z0-9]{52}JQQJ9[9DH][A-Za-z0-9][A-L][A-Za-z0-9]{16}AZDO[A-Za-z0-9]{4}!)",
    R"(\bwebhookb2/[A-Za-z0-9@/-]{80,})", R"(\b[0-9]{8,10}:AA[A-Za-z0-9_-]{30,})",
    // payments and commerce
    R"(\brk_live_[A-Za-z0-9]{16,})", R"(\brk_test_[A-Za-z0-9]{16,})", R"(\brk_prod_[A-Za-z0-9]{10,})",
    R"(\bsk_prod_[A-Za-z0-9]{10,})", R"(\bwhsec_[A-Za-z0-9+/]{16,}[=]{0,})",
    R"(\baccess-sandbox-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}!)",
    R"(\baccess-development-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}!)",
    R"(\baccess-production-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}!)",
    R"(\baccess_token$production$[0-9a-z]{16}$[0-9a-f]{32}!)", R"(\baccess_token$sandbox$[0-9a-z]{16}$[0-9a-f]{32}!)",
    R"(\bamzn.mws.[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}!)",
    R"(\bFLWSECK_TEST-[a-h0-9]{32}-X)", R"(\bFLWSECK-[a-h0-9]{32}-X)", R"(\bFLWSECK_TEST-[a-h0-9]{12}!)",
    R"(\bduffel_test_[A-Za-z0-9_=-]{43}!)", R"(\bduffel_live_[A-Za-z0-9_=-]{43}!)", R"(\bEZAK[A-Za-z0-9]{54}!)",
    R"(\bEZTK[A-Za-z0-9]{54}!)",
    // cloud providers, their identifiable keys and session tokens
    R"(\bAIza[A-Za-z0-9_-]{35})", R"(\bdop_v1_[0-9a-f]{64})", R"(\bGOOG1[A-Z0-9]{50,60}!)",
    R"(\bLTAI[A-Za-z0-9]{12,20}!)", R"(\bAKID[A-Za-z0-9]{32}!)", R"(\bSCW[A-Z0-9]{17}!)",
    R"(\bA3T[A-Z0-9][A-Z2-7]{16}!)", R"(\bABSK[A-Za-z0-9+/]{109,269})",
    R"(\bIQoJb3JpZ2luX2Vj[A-Za-z0-9+/=]{100,})", R"(\bFwoGZXIvYXdzE[A-Za-z0-9+/=]{100,})",
    R"(\b[A-Za-z0-9+/]{76}+ASt[A-Za-z0-9+/]{5}[AQgw]==)", R"(\b[A-Za-z0-9+/]{76}ACDb[A-Za-z0-9+/]{5}[AQgw]==)",
    R"(\b[A-Za-z0-9+/]{33}+ASb[A-Za-z0-9+/]{5}[AEIMQUYcgkosw048]=)",
    R"(\b[A-Za-z0-9+/]{33}+AEh[A-Za-z0-9+/]{5}[AEIMQUYcgkosw048]=)",
    R"(\b[A-Za-z0-9+/]{33}+ARm[A-Za-z0-9+/]{5}[AEIMQUYcgkosw048]=)",
    R"(\b[A-Za-z0-9_-]{44}AzFu[A-Za-z0-9_-]{5}[AQgw]==)", R"(\b[A-Za-z0-9]{42}AzSe[A-Za-z0-9]{6}!)",
    R"(\b[A-Za-z0-9+/]{42}+ACR[A-Za-z0-9+/]{6})", R"(\b[A-Za-z0-9]{76}APIM[A-Za-z0-9]{5}[AQgw]==)",
    R"(\bAQVN[A-Za-z0-9_-]{35,38}!)", R"(\bYC[A-Za-z0-9_-]{38}!)", R"(\by[0-3]_Ag[A-Za-z0-9_-]{50,})",
    R"(\bt1.[A-Za-z0-9_-]{1,}[=]{0,2}.[A-Za-z0-9_-]{86}[=]{0,2})", R"(\bv1.0-[a-f0-9]{24}-[a-f0-9]{146}!)",
    R"(\bsha256~[A-Za-z0-9_-]{43}!)", R"(\bfm1a_[A-Za-z0-9+/]{100,}[=]{0,3})", R"(\bfm1r_[A-Za-z0-9+/]{100,}[=]{0,3})",
    R"(\bnapi_[a-z0-9]{64}!)", R"(\brnd_[A-Za-z0-9]{32}!)", R"(\bpscale_tkn_[A-Za-z0-9_=.-]{32,64})",
    R"(\bpscale_oauth_[A-Za-z0-9_=.-]{32,64})", R"(\bpscale_pw_[A-Za-z0-9_=.-]{32,64})", R"(\b4b1d[A-Za-z0-9]{38}!)",
    R"(\bdp.ct.[A-Za-z0-9]{40,})", R"(\bdp.sa.[A-Za-z0-9]{40,})", R"(\bdp.scim.[A-Za-z0-9]{40,})",
    R"(\bdp.audit.[A-Za-z0-9]{40,})", R"(\btk-us-[A-Za-z0-9_-]{48}!)",
    // identity, SaaS and AI services
    R"(\bSSWS[ ]{1,}[A-Za-z0-9_=-]{40,})", R"(\b00D[A-Za-z0-9]{12,15}![A-Za-z0-9._]{80,})",
    R"(\bAAAA[A-Za-z0-9_-]{7}:APA91b[A-Za-z0-9_-]{100,})", R"(\bAAAAAAAAAAAAAAAAAAAAAA[A-Za-z0-9%]{30,})",
    R"(\bsl.[A-Za-z0-9._-]{130,})", R"(\b[A-Za-z0-9]{11}AAAAAAAAAA[A-Za-z0-9_=-]{43}!)",
    R"(\bhf_[A-Za-z0-9]{30,})", R"(\bSG.[A-Za-z0-9_-]{22}.[A-Za-z0-9_-]{43})",
    R"(\bA3-[A-Z0-9]{6}-[A-Z0-9]{11}-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5}!)",
    R"(\bA3-[A-Z0-9]{6}-[A-Z0-9]{6}-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5}-[A-Z0-9]{5}!)",
    R"(\bops_eyJ[A-Za-z0-9+/]{250,})", R"(\bp8e-[A-Za-z0-9]{32}!)", R"(\bcmVmd[A-Za-z0-9]{59}!)",
    R"(\bdnkey-[A-Za-z0-9_=-]{26}-[A-Za-z0-9_=-]{52}!)", R"(\bdt0c01.[A-Za-z0-9]{24}.[A-Za-z0-9]{64}!)",
    R"(\bEAAM[A-Za-z0-9]{100,})", R"(\bEAAC[A-Za-z0-9]{100,})", R"(\bIGQV[A-Za-z0-9_-]{100,})",
    R"(\bfio-u-[A-Za-z0-9_=-]{64}!)", R"(\bpat.[A-Za-z0-9_-]{22}.[A-Za-z0-9]{24}.[A-Za-z0-9]{20}!)",
    R"(\bsat.[A-Za-z0-9_-]{22}.[A-Za-z0-9]{24}.[A-Za-z0-9]{20}!)", R"(\bico-[A-Za-z0-9]{32}!)",
    R"(\bs-s4t2ud-[a-f0-9]{64}!)", R"(\bs-s4t2af-[a-f0-9]{64}!)", R"(\bpnu_[A-Za-z0-9]{36}!)",
    R"(\brdme_[a-z0-9]{70}!)", R"(\bxkeysib-[a-f0-9]{64}-[A-Za-z0-9]{16}!)", R"(\bsm_aat_[A-Za-z0-9]{16}!)",
    R"(\bsm_pat_[A-Za-z0-9]{16}!)", R"(\bsm_sat_[A-Za-z0-9]{16}!)", R"(\bNRJS-[a-f0-9]{19}!)",
    R"(\bNRII-[A-Za-z0-9_-]{32})", R"(\bAPI-[A-Z0-9]{26}!)", R"(\btfp_[A-Za-z0-9_.=-]{59})",
    R"(\bre_[A-Za-z0-9]{8}_[A-Za-z0-9]{24}!)", R"(\bpk_[0-9]{1,}_[A-Z0-9]{32}!)",
    R"(\bpat-na1-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}!)",
    R"(\bpat-eu1-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}!)",
    R"(\bsdk-[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}!)",
    // private keys in configuration files: kubeconfig, a JSON Web Key's private members,
    // Vault's unseal and recovery keys
    R"(\bclient-key-data:[ ]{1,}[A-Za-z0-9+/=]{20,})", R"(\bclient-key-data":[ ]{0,}"[A-Za-z0-9+/=]{20,})",
    R"("d":[ ]{0,}"[A-Za-z0-9_-]{40,}")", R"("p":[ ]{0,}"[A-Za-z0-9_-]{40,}")", R"("q":[ ]{0,}"[A-Za-z0-9_-]{40,}")",
    R"("dp":[ ]{0,}"[A-Za-z0-9_-]{40,}")", R"("dq":[ ]{0,}"[A-Za-z0-9_-]{40,}")",
    R"("qi":[ ]{0,}"[A-Za-z0-9_-]{40,}")", R"("k":[ ]{0,}"[A-Za-z0-9_-]{40,}")",
    R"(\bUnseal Key [0-9]{1,2}: [A-Za-z0-9+/=]{20,})", R"(\bRecovery Key [0-9]{1,2}: [A-Za-z0-9+/=]{20,})",
    // database password verifiers: PostgreSQL's SCRAM and md5, MySQL's native password
    R"(\bSCRAM-SHA-256$[0-9]{1,}:[A-Za-z0-9+/=]{1,}$[A-Za-z0-9+/=]{1,}:[A-Za-z0-9+/=]{1,})",
    R"(\bmd5[a-f0-9]{32}!)", R"(*[0-9A-F]{40}!)",
    // password hashes: bcrypt, argon2, the crypt family, htpasswd's SHA, the web framework's PBKDF2
    R"($2[abxy]{0,1}$[0-9]{2}$[./A-Za-z0-9]{53})",
    R"($argon2id$v=[0-9]{1,}$m=[0-9]{1,},t=[0-9]{1,},p=[0-9]{1,}$[A-Za-z0-9+/]{1,}$[A-Za-z0-9+/]{1,})",
    R"($argon2id$m=[0-9]{1,},t=[0-9]{1,},p=[0-9]{1,}$[A-Za-z0-9+/]{1,}$[A-Za-z0-9+/]{1,})",
    R"($argon2i$v=[0-9]{1,}$m=[0-9]{1,},t=[0-9]{1,},p=[0-9]{1,}$[A-Za-z0-9+/]{1,}$[A-Za-z0-9+/]{1,})",
    R"($argon2i$m=[0-9]{1,},t=[0-9]{1,},p=[0-9]{1,}$[A-Za-z0-9+/]{1,}$[A-Za-z0-9+/]{1,})",
    R"($argon2d$v=[0-9]{1,}$m=[0-9]{1,},t=[0-9]{1,},p=[0-9]{1,}$[A-Za-z0-9+/]{1,}$[A-Za-z0-9+/]{1,})",
    R"($argon2d$m=[0-9]{1,},t=[0-9]{1,},p=[0-9]{1,}$[A-Za-z0-9+/]{1,}$[A-Za-z0-9+/]{1,})",
    R"($1$[./A-Za-z0-9]{1,8}$[./A-Za-z0-9]{22})", R"($apr1$[./A-Za-z0-9]{1,8}$[./A-Za-z0-9]{22})",
    R"($5$rounds=[0-9]{1,}$[./A-Za-z0-9]{1,16}$[./A-Za-z0-9]{43})", R"($5$[./A-Za-z0-9]{1,16}$[./A-Za-z0-9]{43})",
    R"($6$rounds=[0-9]{1,}$[./A-Za-z0-9]{1,16}$[./A-Za-z0-9]{86})", R"($6$[./A-Za-z0-9]{1,16}$[./A-Za-z0-9]{86})",
    R"($y$[./A-Za-z0-9]{1,}$[./A-Za-z0-9]{1,}$[./A-Za-z0-9]{43})", R"({SHA}[A-Za-z0-9+/]{27}=)",
    R"(\bpbkdf2_sha256$[0-9]{1,}$[A-Za-z0-9]{1,}$[A-Za-z0-9+/]{20,}[=]{0,2})",
    R"(\bpbkdf2_sha1$[0-9]{1,}$[A-Za-z0-9]{1,}$[A-Za-z0-9+/]{20,}[=]{0,2})",
};

// Names of secrets, tried at every place where one can start (they may end a
// longer name: DB_PASS, X_API_KEY, "sig"). Those that say what the value is take
// it after "=", ":", ":=" or "=>" whatever its form, unless it is one common word,
// a placeholder, a path or a name in code; after blanks, and for the names that
// only suggest a secret (key, auth, access, ...) after anything, the value must
// look random. The password words also take a value after blanks that holds
// letters and digits (.netrc's "password <value>"). A name part (pass, pat) is a
// whole name or its last part, never the inside of a word (bypass, compass).
struct Label {
    std::u32string_view text;
    bool names_secret = false;
    bool spoken = false;
    bool name_part = false;
};
constexpr Label LABELS[] = {
    {U"credentials"}, {U"credential"}, {U"signature"}, {U"sig"},
    {U"secrets", true}, {U"secret", true}, {U"tokens"}, {U"token", true},
    {U"keys"}, {U"key"}, {U"passwords", true, true}, {U"password", true, true},
    {U"passwd", true, true}, {U"passphrase", true, true}, {U"pass", true, false, true},
    {U"pwd", true}, {U"private"}, {U"auth"}, {U"access"}, {U"pat", false, false, true},
};
// A name of a secret right after this word is public (publicKey, public_token).
constexpr std::u32string_view PUBLIC_WORD = U"public";

// A random-looking value: a run of these characters, starting with a letter, a
// digit or one of base64's own marks, written plainly or percent-encoded.
constexpr std::string_view VALUE_CLASS = "A-Za-z0-9+/=_.~%-";
constexpr size_t LABELLED_MIN = 16;
// A value that its name says is a secret: quoted, anything on the line up to the
// closing quote; else a run up to a blank, a quote or what ends a value in code
// and configuration files.
constexpr std::u32string_view VALUE_ENDS = U"\"'`;,()[]{}<>";
// A value starting with one of these is a placeholder (${VAR}, $VAR, %VAR%, @VAR@),
// a path, another option, or the rest of a separator.
constexpr std::u32string_view NOT_VALUE_START = U"$%@/~.<{=:>-";
constexpr size_t WORD_MAX = 12, COUNT_MAX = 3, SPOKEN_MIN = 6;
// Values made of one character over and over are masks (****, xxxx).
constexpr std::u32string_view MASK_CHARS = U"*xX#";

// Command-line clients and the option that gives them a password, each as
//   names (a subcommand after a blank), options, and how the value follows.
enum class Takes {
    Attached,         // -pVALUE
    AttachedOrBlank,  // -pVALUE or -p VALUE, any value
    Blank,            // -p VALUE, a value as after a name that says it is a secret
    UserColon,        // -u user:VALUE
    UserPercent,      // -U user%VALUE
    PassPrefix,       // -passin pass:VALUE
    Positional,       // the argument after `skip` others: rabbitmqctl add_user USER VALUE
};
struct CommandRule {
    std::u32string_view names, options;
    Takes takes;
    size_t skip = 0;
};
constexpr CommandRule COMMANDS[] = {
    {U"mysql|mysqldump|mysqladmin|mysqlimport|mysqlshow|mysqlcheck|mysqlsh|mariadb", U"-p", Takes::Attached},
    {U"sshpass", U"-p", Takes::AttachedOrBlank},
    {U"curl", U"--user|-u", Takes::UserColon},
    {U"docker login|podman login|buildah login|skopeo login|nerdctl login|oras login|helm registry login|"
     U"crane auth login|az login|oc login|cf login|twine upload",
     U"-p", Takes::Blank},
    {U"mongo|mongosh|mongodump|mongorestore|mongoexport|mongoimport|mongostat|mongotop|mongofiles", U"-p",
     Takes::Blank},
    {U"redis-cli|keydb-cli|valkey-cli", U"-a|--pass", Takes::Blank},
    {U"sqlcmd|bcp|osql", U"-P", Takes::AttachedOrBlank},
    {U"ldapsearch|ldapadd|ldapmodify|ldapdelete|ldapwhoami|ldappasswd|ldapcompare|ldapmodrdn|ldapexop", U"-w",
     Takes::Blank},
    {U"smbclient|rpcclient|smbcacls|smbget|smbmap", U"--user|-U", Takes::UserPercent},
    {U"openssl", U"-passin|-passout|-pass", Takes::PassPrefix},
    {U"zip|unzip", U"-P", Takes::Blank},
    {U"7z|7za|7zz", U"-p", Takes::Attached},
    {U"ssh-keygen", U"-N|-P", Takes::Blank},
    {U"kubeadm", U"--token", Takes::Blank},
    {U"htpasswd -b|htpasswd -bc|htpasswd -cb|htpasswd -bB|htpasswd -Bb|htpasswd -bm|htpasswd -bs", U"",
     Takes::Positional, 2},
    {U"htpasswd -nb|htpasswd -bn|htpasswd -nbB|htpasswd -nbm", U"", Takes::Positional, 1},
    {U"rabbitmqctl add_user|rabbitmqctl change_password|rabbitmqctl authenticate_user", U"", Takes::Positional, 1},
};
// Options that give a password to any command: "--password VALUE" (a value with a
// digit or a capital, so that prose about the option stays) or "--password=VALUE".
constexpr std::u32string_view PASSWORD_OPTIONS =
    U"--password|--passwd|--passphrase|--db-password|--http-password|--ftp-password|--proxy-password|"
    U"--admin-password|--root-password|--keystore-password|--key-password|--store-password";

// Object ids that services print in logs and answers: payment objects, chat
// completions, messages and tool calls, runs and files. They are not secrets
// unless a name of a secret stands before them.
constexpr std::u32string_view PUBLIC_ID_PREFIXES =
    U"pi_|pm_|ch_|cus_|sub_|in_|ii_|il_|price_|prod_|txn_|re_|py_|po_|tr_|src_|seti_|si_|evt_|acct_|card_|ba_|"
    U"btok_|tok_|plan_|cs_|pk_|prct_|msg_|toolu_|srvtoolu_|req_|chatcmpl-|cmpl-|resp_|run_|thread_|asst_|file-|"
    U"file_|batch_|call_|step_|vs_|ftjob-|org-|user-|proj_|PR_|PRR_|PRRC_|IC_";

// The marks that also join the words of identifiers, paths and host names.
bool is_joiner(char32_t c) { return c == U'/' || c == U'.' || c == U'_' || c == U'-'; }
constexpr size_t PREFIXED_MIN = 20;
constexpr size_t PREFIXED_ONE_CASE_MIN = 32;

// "a|b|c" as its parts.
std::vector<std::u32string_view> alternatives(std::u32string_view list) {
    std::vector<std::u32string_view> out;
    for (size_t at = 0; at <= list.size();) {
        size_t bar = std::min(list.find(U'|', at), list.size());
        out.push_back(list.substr(at, bar - at));
        at = bar + 1;
    }
    return out;
}

bool is_ascii_alnum(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}
bool is_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_upper(char32_t c) { return c >= U'A' && c <= U'Z'; }
bool is_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool is_blank(char32_t c) { return c == U' ' || c == U'\t'; }
bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

bool has_prefix(TextView text, size_t pos, std::u32string_view prefix) {
    // The first character turns nearly every place away before the comparison.
    return text.size() - pos >= prefix.size() && (prefix.empty() || text[pos] == prefix[0]) &&
           text.compare(pos, prefix.size(), prefix) == 0;
}

// An ASCII character class, read from the text between a regular expression's brackets.
struct CharClass {
    std::bitset<128> bits;
    std::string_view source;
    bool has(char32_t c) const { return c < 128 && bits[c]; }
};

CharClass parse_class(std::string_view body) {
    CharClass cls;
    cls.source = body;
    for (size_t i = 0; i < body.size(); ++i) {
        unsigned char lo = body[i];
        if (i + 2 < body.size() && body[i + 1] == '-') {
            for (unsigned c = lo; c <= static_cast<unsigned char>(body[i + 2]); ++c) cls.bits.set(c);
            i += 2;
        } else {
            cls.bits.set(lo);
        }
    }
    return cls;
}

constexpr size_t UNBOUNDED = static_cast<size_t>(-1);

struct Step {
    std::u32string literal;  // a literal, or empty for a run
    int cls = -1;            // index into the compiled classes
    size_t min = 1, max = 1;
};

struct Form {
    bool word_start = false;
    bool ends_run = false;
    std::vector<Step> steps;
    // The first literal and its distance from the start, when only runs of one
    // length come before it: checked first, it turns most starts away at once.
    std::u32string anchor;
    size_t anchor_at = 0;
    // The shortest match, when every character a match can hold is one of a
    // random-looking value's: a shorter run of those cannot start one.
    size_t value_min = 0;
};

// Lengths of the run of a random-looking value's characters at a place that
// split the forms a place can start into lists, each keeping the catalogue's order.
constexpr std::array<size_t, 7> RUN_BUCKETS = {8, 16, 24, 32, 48, 64, 100};
size_t run_bucket(size_t run) {
    size_t b = 0;
    while (b < RUN_BUCKETS.size() && run >= RUN_BUCKETS[b]) ++b;
    return b;
}

// The forms above, read once, and for each ASCII character the forms that can
// start with it, in their order.
struct Catalogue {
    std::vector<CharClass> classes;
    std::vector<Form> forms;
    // For each ASCII character and bucket of run lengths, the forms a place with
    // that character and run may start, in their order.
    std::array<std::array<std::vector<uint16_t>, RUN_BUCKETS.size() + 1>, 128> starting_with_run;
    // The characters outside words that forms without a word boundary start with.
    std::bitset<128> non_word_start;
    int value_class = -1, alnum_class = -1;

    int class_index(std::string_view body) {
        for (size_t i = 0; i < classes.size(); ++i) {
            if (classes[i].source == body) return static_cast<int>(i);
        }
        classes.push_back(parse_class(body));
        return static_cast<int>(classes.size() - 1);
    }

    Catalogue() {
        value_class = class_index(VALUE_CLASS);
        alnum_class = class_index("A-Za-z0-9");
        for (std::string_view src : KNOWN_FORMS) {
            Form form;
            if (src.substr(0, 2) == "\\b") {
                form.word_start = true;
                src.remove_prefix(2);
            }
            if (!src.empty() && src.back() == '!') {
                form.ends_run = true;
                src.remove_suffix(1);
            }
            for (size_t i = 0; i < src.size();) {
                if (src[i] != '[') {
                    if (form.steps.empty() || form.steps.back().cls >= 0) form.steps.push_back(Step{});
                    form.steps.back().literal.push_back(static_cast<char32_t>(src[i++]));
                    continue;
                }
                size_t close = src.find(']', i);
                Step step;
                step.cls = class_index(src.substr(i + 1, close - i - 1));
                i = close + 1;
                if (i < src.size() && src[i] == '{') {
                    size_t end = src.find('}', i);
                    std::string_view q = src.substr(i + 1, end - i - 1);
                    size_t comma = q.find(',');
                    auto number = [](std::string_view d) {
                        size_t v = 0;
                        for (char ch : d) v = v * 10 + static_cast<size_t>(ch - '0');
                        return v;
                    };
                    step.min = number(q.substr(0, comma));
                    step.max = comma == std::string_view::npos ? step.min
                               : comma + 1 == q.size()         ? UNBOUNDED
                                                               : number(q.substr(comma + 1));
                    i = end + 1;
                }
                form.steps.push_back(step);
            }
            for (const Step& step : form.steps) {
                if (step.cls < 0) {
                    form.anchor = step.literal;
                    break;
                }
                if (step.min != step.max) break;
                form.anchor_at += step.min;
            }
            {
                const CharClass value = parse_class(VALUE_CLASS);
                bool in_value = true;
                size_t min_len = 0;
                for (const Step& step : form.steps) {
                    if (step.cls < 0) {
                        for (char32_t ch : step.literal) in_value = in_value && value.has(ch);
                        min_len += step.literal.size();
                    } else {
                        const CharClass& cls = classes[step.cls];
                        for (unsigned ch = 0; ch < 128; ++ch) in_value = in_value && (!cls.has(ch) || value.has(ch));
                        min_len += step.min;
                    }
                }
                form.value_min = in_value ? min_len : 0;
            }
            const Step& first = form.steps.front();
            for (unsigned c = 0; c < 128; ++c) {
                bool starts = first.cls < 0 ? first.literal[0] == c : classes[first.cls].has(c);
                for (size_t b = 0; starts && b <= RUN_BUCKETS.size(); ++b) {
                    // A run in bucket b is shorter than the bucket's end.
                    const bool may = b == RUN_BUCKETS.size() || form.value_min < RUN_BUCKETS[b];
                    if (may) starting_with_run[c][b].push_back(static_cast<uint16_t>(forms.size()));
                }
                if (starts && !form.word_start && !(c < 128 && (std::isalnum(static_cast<int>(c)) || c == '_'))) {
                    non_word_start.set(c);
                }
            }
            forms.push_back(std::move(form));
        }
    }
};

const Catalogue& catalogue() {
    static const Catalogue instance;
    return instance;
}

std::string regex_literal(std::u32string_view literal) {
    static constexpr std::string_view special = ".^$*+?{}[]\\|()";
    std::string out;
    for (char32_t c : literal) {
        if (special.find(static_cast<char>(c)) != std::string_view::npos) out.push_back('\\');
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string regex_form(const Catalogue& cat, const Form& form) {
    std::string out = form.word_start ? "\\b" : "";
    for (const Step& step : form.steps) {
        if (step.cls < 0) {
            out += regex_literal(step.literal);
            continue;
        }
        out += "[" + std::string(cat.classes[step.cls].source) + "]";
        if (step.max == UNBOUNDED) {
            out += "{" + std::to_string(step.min) + ",}";
        } else if (step.min == step.max) {
            if (step.min != 1) out += "{" + std::to_string(step.min) + "}";
        } else {
            out += "{" + std::to_string(step.min) + "," + std::to_string(step.max) + "}";
        }
    }
    if (form.ends_run) out += "(?![" + std::string(cat.classes[form.steps.back().cls].source) + "])";
    return out;
}

}  // namespace


namespace detail {

namespace {

constexpr size_t NONE = static_cast<size_t>(-1);

bool in(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }
bool is_alpha(char32_t c) { return is_upper(c) || is_lower(c); }
// A character of a value that its name says is a secret.
bool is_plain_value_char(char32_t c) { return !is_space(c) && !in(VALUE_ENDS, c); }

// The lists above, split once.
struct Tables {
    struct Command {
        std::vector<std::vector<std::u32string_view>> names;  // each name as its words
        std::vector<std::u32string_view> options;
        Takes takes;
        size_t skip;
    };
    std::vector<Command> commands;
    // For each ASCII character, the (row, name) pairs whose name starts with it, in order.
    std::array<std::vector<std::pair<uint16_t, uint16_t>>, 128> names_starting_with;
    std::vector<std::u32string_view> password_options = alternatives(PASSWORD_OPTIONS);
    std::vector<std::u32string_view> public_ids = alternatives(PUBLIC_ID_PREFIXES);

    Tables() {
        for (const CommandRule& rule : COMMANDS) {
            Command command{{}, alternatives(rule.options), rule.takes, rule.skip};
            for (std::u32string_view name : alternatives(rule.names)) {
                std::vector<std::u32string_view> words;
                for (size_t at = 0; at <= name.size();) {
                    size_t blank = std::min(name.find(U' ', at), name.size());
                    words.push_back(name.substr(at, blank - at));
                    at = blank + 1;
                }
                command.names.push_back(std::move(words));
            }
            for (size_t i = 0; i < command.names.size(); ++i) {
                names_starting_with[command.names[i][0][0] & 0x7f].emplace_back(
                    static_cast<uint16_t>(commands.size()), static_cast<uint16_t>(i));
            }
            commands.push_back(std::move(command));
        }
    }
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}

// Keeps the last `N` values pushed, the oldest first.
template <size_t N>
struct Last {
    std::array<size_t, N> at;
    Last() { at.fill(NONE); }
    void push(size_t v) {
        for (size_t i = 0; i + 1 < N; ++i) at[i] = at[i + 1];
        at[N - 1] = v;
    }
    // Whether N values were pushed at or after `from`.
    bool all_from(size_t from) const { return at[0] != NONE && at[0] >= from; }
};

}  // namespace

struct SecretRules::State {
    TextView text;
    IsWordFn is_word;
    // A maximal run of one class, measured once from `from`: any later start
    // inside it ends where it did, and holds a digit (say) when the last digit
    // of the run lies at or after that start.
    struct Stretch {
        size_t from = NONE, end = 0;
        size_t last_digit = NONE, last_upper = NONE, last_lower = NONE, last_joiner = NONE;
    };
    std::vector<Stretch> stretches;
    // What a run of a random-looking value holds, measured once: a value starts
    // after a mark, so every run of one case or of digits inside it lies wholly
    // after the start, and each question about the value is one comparison.
    struct ValueRun {
        size_t from = NONE, end = 0;
        size_t extension_dot = NONE;  // the "." of a file extension that ends the run
        Last<2> word_parts;           // parts between marks that are words (node, Linux, API)
        Last<2> long_lower;           // runs of three or more lower-case letters with a vowel
        Last<3> digit_runs;
        size_t last_unsplit = NONE;   // last place that keeps the run from splitting into words
    };
    ValueRun value_run;
    // A run of the characters a named secret's unquoted value can hold.
    struct PlainRun {
        size_t from = NONE, end = 0, last_alpha = NONE, last_digit = NONE;
    };
    PlainRun plain_run;
    // The first place on a line where a command's password option starts, at or
    // after `from`; `hit` is NONE when the line, up to `stop`, holds none.
    struct Search {
        size_t from = NONE, hit = NONE, stop = 0;
    };
    std::vector<Search> searches;
    // The end of the last quoted run measured for each quote, as for a stretch.
    std::array<size_t, 2> quoted_from = {NONE, NONE}, quoted_end = {0, 0};

    const Stretch& stretch(int cls, size_t at) {
        Stretch& s = stretches[static_cast<size_t>(cls)];
        if (s.from != NONE && at >= s.from && at <= s.end) return s;
        const CharClass& chars = catalogue().classes[static_cast<size_t>(cls)];
        s = Stretch{at, at};
        while (s.end < text.size() && chars.has(text[s.end])) {
            char32_t c = text[s.end];
            if (is_digit(c)) s.last_digit = s.end;
            else if (is_upper(c)) s.last_upper = s.end;
            else if (is_lower(c)) s.last_lower = s.end;
            else if (is_joiner(c)) s.last_joiner = s.end;
            ++s.end;
        }
        return s;
    }
    static bool holds(size_t last, size_t at) { return last != NONE && last >= at; }

    const ValueRun& value_run_at(size_t at) {
        ValueRun& r = value_run;
        if (r.from != NONE && at >= r.from && at <= r.end) return r;
        const CharClass& chars = catalogue().classes[static_cast<size_t>(catalogue().value_class)];
        r = ValueRun{};
        r.from = at;
        size_t end = at;
        while (end < text.size() && chars.has(text[end])) ++end;
        r.end = end;
        // Parts between marks, and the runs of one kind of character inside them.
        for (size_t i = at; i < end;) {
            if (!is_ascii_alnum(text[i])) {
                if (!is_joiner(text[i])) r.last_unsplit = i;
                ++i;
                continue;
            }
            size_t j = i;
            while (j < end && is_ascii_alnum(text[j])) ++j;
            // A word: lower case or capitalised, two lower-case letters or more; or three capitals or more.
            const size_t lower_from = i + (is_upper(text[i]) ? 1 : 0);
            size_t m = lower_from;
            while (m < j && is_lower(text[m])) ++m;
            bool capitals = j - i >= 3;
            for (size_t k = i; k < j && capitals; ++k) capitals = is_upper(text[k]);
            if ((m == j && j - lower_from >= 2) || capitals) r.word_parts.push(i);
            for (size_t k = i; k < j;) {
                bool (*kind)(char32_t) = is_digit(text[k]) ? is_digit : is_upper(text[k]) ? is_upper : is_lower;
                size_t e = k;
                while (e < j && kind(text[e])) ++e;
                if (kind == is_digit) {
                    r.digit_runs.push(k);
                } else if (kind == is_lower) {
                    bool vowel = false;
                    for (size_t m2 = k; m2 < e && !vowel; ++m2) vowel = in(U"aeiouy", text[m2]);
                    if (e - k >= 3 && vowel) r.long_lower.push(k);
                    // A lone lower-case letter ends a word only after a lone capital (Id).
                    const bool after_one_capital = k > i && is_upper(text[k - 1]) && !(k - 1 > i && is_upper(text[k - 2]));
                    if (e - k == 1 && !after_one_capital) r.last_unsplit = k;
                }
                k = e;
            }
            i = j;
        }
        for (size_t k = 2; k <= 4; ++k) {
            if (end < at + k + 1) break;
            const size_t dot = end - k - 1;
            if (text[dot] != U'.' || !is_lower(text[dot + 1])) continue;
            bool tail = true;
            for (size_t m = dot + 2; m < end && tail; ++m) tail = is_lower(text[m]) || is_digit(text[m]);
            if (tail) r.extension_dot = dot;
        }
        return r;
    }

    const PlainRun& plain_at(size_t at) {
        PlainRun& r = plain_run;
        if (r.from != NONE && at >= r.from && at <= r.end) return r;
        r = PlainRun{at, at};
        while (r.end < text.size() && is_plain_value_char(text[r.end])) {
            if (is_alpha(text[r.end])) r.last_alpha = r.end;
            else if (is_digit(text[r.end])) r.last_digit = r.end;
            ++r.end;
        }
        return r;
    }

    // End of the quoted text whose opening quote is at `at` (the closing quote, a
    // line feed or the text's end).
    size_t quoted_close(size_t at) {
        const size_t n = text.size();
        const size_t kind = text[at] == U'"' ? 0 : 1;
        if (!(quoted_from[kind] != NONE && at + 1 >= quoted_from[kind] && at + 1 <= quoted_end[kind])) {
            quoted_from[kind] = at + 1;
            size_t end = at + 1;
            while (end < n && text[end] != text[at] && text[end] != U'\n') ++end;
            quoted_end[kind] = end;
        }
        return quoted_end[kind];
    }

    bool word_char(char32_t c) const {
        return c < 0x80 ? is_ascii_alnum(c) || c == U'_' : is_word(c);
    }
    bool word_end_at(size_t pos) const { return pos == text.size() || !word_char(text[pos]); }
    size_t non_space_end(size_t at) const {
        while (at < text.size() && !is_space(text[at])) ++at;
        return at;
    }
    size_t blanks_end(size_t at) const {
        while (at < text.size() && is_blank(text[at])) ++at;
        return at;
    }
    size_t spaces_end(size_t at) const {
        while (at < text.size() && is_space(text[at])) ++at;
        return at;
    }

    size_t known_form_end(size_t pos, bool word_start) {
        const char32_t c = text[pos];
        if (c >= 128) return pos;
        const Catalogue& cat = catalogue();
        const size_t run = stretch(cat.value_class, pos).end - pos;
        for (uint16_t index : cat.starting_with_run[c][run_bucket(run)]) {
            const Form& form = cat.forms[index];
            if ((form.word_start && !word_start) || form.value_min > run) continue;
            if (!form.anchor.empty()) {
                const size_t a = pos + form.anchor_at;
                if (a >= text.size() || text[a] != form.anchor[0] || !has_prefix(text, a, form.anchor)) continue;
            }
            size_t at = pos;
            size_t last_run = 0;
            bool ok = true;
            for (const Step& step : form.steps) {
                if (step.cls < 0) {
                    ok = has_prefix(text, at, step.literal);
                    at += step.literal.size();
                } else {
                    last_run = stretch(step.cls, at).end - at;
                    ok = last_run >= step.min;
                    at += std::min(last_run, step.max);
                }
                if (!ok) break;
            }
            if (ok && form.ends_run && last_run > form.steps.back().max) ok = false;
            if (ok) return at;
        }
        return pos;
    }

    // Whether the value [from, end) is one common word, a count, a mask, or (when
    // `names` is set, for a value without quotes) a name in code (db.password).
    bool kept_value(size_t from, size_t end, bool names) const {
        const size_t len = end - from;
        bool letters = len <= WORD_MAX, digits = len <= COUNT_MAX;
        for (size_t i = from; i < end && (letters || digits); ++i) {
            letters = letters && is_alpha(text[i]);
            digits = digits && is_digit(text[i]);
        }
        if (letters || digits) return true;
        if (in(MASK_CHARS, text[from])) {
            size_t i = from;
            while (i < end && text[i] == text[from]) ++i;
            if (i == end) return true;
        }
        if (!names || !is_alpha(text[from])) return false;
        // [A-Za-z]+ ([._] [A-Za-z]+)+
        size_t i = from, joins = 0;
        while (i < end) {
            while (i < end && is_alpha(text[i])) ++i;
            if (i == end) break;
            if ((text[i] != U'.' && text[i] != U'_') || i + 1 >= end || !is_alpha(text[i + 1])) return false;
            ++joins;
            ++i;
        }
        return joins > 0;
    }

    // End of the value of a name that says it is a secret, at `at`, or 0.
    size_t named_value_end(size_t at) {
        const size_t n = text.size();
        if (at >= n) return 0;
        const char32_t c = text[at];
        if (is_quote(c)) {
            const size_t close = quoted_close(at);
            if (close >= n || text[close] != c || close == at + 1) return 0;
            if (in(NOT_VALUE_START, text[at + 1]) || kept_value(at + 1, close, false)) return 0;
            return close + 1;
        }
        if (!is_plain_value_char(c) || in(NOT_VALUE_START, c)) return 0;
        const size_t end = plain_at(at).end;
        return kept_value(at, end, true) ? 0 : end;
    }

    // End of a spoken password at `at` (after blanks), or 0: six characters or
    // more with letters and digits.
    size_t spoken_value_end(size_t at) {
        if (at >= text.size() || !is_plain_value_char(text[at]) || in(NOT_VALUE_START, text[at])) return 0;
        const PlainRun& r = plain_at(at);
        if (r.end - at < SPOKEN_MIN || !holds(r.last_alpha, at) || !holds(r.last_digit, at)) return 0;
        return r.end;
    }

    // End of a random-looking value at `at`, or 0: at least LABELLED_MIN
    // characters with a letter and a digit, and both cases unless it holds none
    // of the marks that join the words of names and paths; not a file name, not
    // words joined by marks (node-cache-Linux-x64), not words run together
    // (UserAccountId2024Index: it splits into words, two of them of three or more
    // lower-case letters with a vowel, and holds at most two runs of digits).
    size_t random_value_end(size_t at) {
        if (at >= text.size() || !(is_ascii_alnum(text[at]) || text[at] == U'+' || text[at] == U'/' || text[at] == U'%')) {
            return 0;
        }
        const Stretch& s = stretch(catalogue().value_class, at);
        if (s.end - at < LABELLED_MIN || !holds(s.last_digit, at)) return 0;
        const bool upper = holds(s.last_upper, at), lower = holds(s.last_lower, at);
        if (!upper && !lower) return 0;
        if (!(upper && lower) && holds(s.last_joiner, at)) return 0;
        const size_t end = s.end;
        const ValueRun& r = value_run_at(at);
        if (holds(r.extension_dot, at) || r.word_parts.all_from(at)) return 0;
        const bool splits = !holds(r.last_unsplit, at);
        if (splits && r.long_lower.all_from(at) && !r.digit_runs.all_from(at)) return 0;
        return end;
    }

    // The name of a secret at `pos` may not follow "public", and a name part
    // may not sit inside a word.
    bool label_stands(size_t pos, const Label& label) const {
        if (pos >= 6 && label_at(text, pos - 6, PUBLIC_WORD)) return false;
        if (pos >= 7 && (text[pos - 1] == U'_' || text[pos - 1] == U'.' || text[pos - 1] == U'-') &&
            label_at(text, pos - 7, PUBLIC_WORD)) {
            return false;
        }
        if (!label.name_part || pos == 0) return true;
        const char32_t before = text[pos - 1];
        if (!word_char(before) || before == U'_') return true;
        // dbPass, DBPASS: the case tells where the part starts.
        const bool capital = is_lower(before);
        if (!capital && !is_upper(before)) return false;
        for (size_t i = 0; i < label.text.size(); ++i) {
            const char32_t want = (capital && i > 0) ? label.text[i] : label.text[i] - 32;
            if (text[pos + i] != want) return false;
        }
        return true;
    }

    static size_t separator_at(TextView text, size_t p) {
        if (has_prefix(text, p, U"=>") || has_prefix(text, p, U":=")) return 2;
        return p < text.size() && (text[p] == U':' || text[p] == U'=') ? 1 : 0;
    }

    size_t labelled_end(size_t pos, char32_t folded) {
        const size_t n = text.size();
        for (const Label& label : LABELS) {
            if (label.text[0] != folded) continue;
            const size_t len = label_at(text, pos, label.text);
            if (!len || !label_stands(pos, label)) continue;
            size_t at = pos + len;
            if (at < n && is_quote(text[at])) ++at;
            if (label.names_secret) {
                const size_t p = blanks_end(at);
                if (size_t sep = separator_at(text, p)) {
                    if (size_t end = named_value_end(blanks_end(p + sep))) return end;
                }
            } else {
                const size_t p = spaces_end(at);
                if (size_t sep = separator_at(text, p)) {
                    size_t q = spaces_end(p + sep);
                    if (q < n && is_quote(text[q])) ++q;
                    if (size_t end = random_value_end(q)) return end;
                }
            }
            if (at < n && is_blank(text[at])) {
                size_t p = blanks_end(at);
                if (label.spoken) {
                    if (size_t end = spoken_value_end(p)) return end;
                }
                if (p < n && is_quote(text[p])) ++p;
                if (size_t end = random_value_end(p)) return end;
            }
        }
        return pos;
    }

    // A password option on the rest of the line, for the command named at `pos`.
    size_t command_end(size_t pos) {
        const Tables& tab = tables();
        if (text[pos] >= 128) return pos;
        for (auto [row, name] : tab.names_starting_with[text[pos]]) {
            const auto& words = tab.commands[row].names[name];
            size_t p = pos;
            bool ok = true;
            for (size_t i = 0; i < words.size() && ok; ++i) {
                if (i > 0) {
                    ok = p < text.size() && is_blank(text[p]);
                    p = blanks_end(p);
                }
                ok = ok && has_prefix(text, p, words[i]);
                p += words[i].size();
            }
            if (!ok || !word_end_at(p)) continue;
            const auto& command = tab.commands[row];
            if (command.takes == Takes::Positional) {
                if (size_t end = positional_end(p, command.skip)) return end;
                continue;
            }
            if (size_t end = option_end(row, p); end > 0) return end;
        }
        return pos;
    }

    // End of the password that follows `skip` arguments after `p`, or 0.
    size_t positional_end(size_t p, size_t skip) {
        const size_t n = text.size();
        for (size_t k = 0; k < skip; ++k) {
            if (p >= n || !is_blank(text[p])) return 0;
            p = blanks_end(p);
            if (p >= n || is_space(text[p]) || text[p] == U'-') return 0;
            p = non_space_end(p);
        }
        if (p >= n || !is_blank(text[p])) return 0;
        return named_value_end(blanks_end(p));
    }

    size_t option_end(size_t row, size_t from) {
        Search& s = searches[row];
        if (!(s.from != NONE && from >= s.from && from <= (s.hit == NONE ? s.stop : s.hit))) {
            s.from = from;
            s.hit = NONE;
            size_t at = from;
            for (; at < text.size() && text[at] != U'\n'; ++at) {
                if (option_match_end(row, at)) {
                    s.hit = at;
                    break;
                }
            }
            s.stop = at;
        }
        return s.hit == NONE ? 0 : option_match_end(row, s.hit);
    }

    // End of a "user<sep>password" pair after an option ending at `p`, or 0.
    size_t user_pair_end(size_t p, char32_t sep) const {
        const size_t n = text.size();
        while (p < n && (is_blank(text[p]) || text[p] == U'=')) ++p;
        if (p < n && is_quote(text[p])) ++p;
        const size_t user = p;
        while (p < n && !is_space(text[p]) && text[p] != sep && text[p] != U'=' && !is_quote(text[p])) ++p;
        if (p == user || p >= n || text[p] != sep) return 0;
        const size_t password = ++p;
        while (p < n && !is_space(text[p]) && !is_quote(text[p])) ++p;
        return p > password ? p : 0;
    }

    // End of one of the row's options and its password, starting with the blank at `at`, or 0.
    size_t option_match_end(size_t row, size_t at) {
        const size_t n = text.size();
        if (!is_blank(text[at]) || at + 1 >= n || text[at + 1] != U'-') return 0;
        const auto& command = tables().commands[row];
        for (std::u32string_view option : command.options) {
            if (!has_prefix(text, at + 1, option)) continue;
            const size_t q = at + 1 + option.size();
            switch (command.takes) {
                case Takes::Attached:
                    if (q < n && !is_space(text[q])) return non_space_end(q);
                    break;
                case Takes::AttachedOrBlank: {
                    const size_t p = blanks_end(q);
                    if (p < n && !is_space(text[p])) return non_space_end(p);
                    break;
                }
                case Takes::Blank:
                    if (q < n && is_blank(text[q])) {
                        if (size_t end = named_value_end(blanks_end(q))) return end;
                    }
                    break;
                case Takes::UserColon:
                case Takes::UserPercent:
                    if (size_t end = user_pair_end(q, command.takes == Takes::UserColon ? U':' : U'%')) return end;
                    break;
                case Takes::Positional:
                    break;
                case Takes::PassPrefix:
                    if (q < n && is_blank(text[q])) {
                        size_t p = blanks_end(q);
                        if (p < n && is_quote(text[p])) ++p;
                        if (has_prefix(text, p, U"pass:")) {
                            size_t end = p + 5;
                            while (end < n && !is_space(text[end]) && !is_quote(text[end])) ++end;
                            if (end > p + 5) return end;
                        }
                    }
                    break;
            }
        }
        return 0;
    }

    // --password <value>, --password=<value> (and the other options of the list):
    // after a blank the value must hold a digit or a capital, so that prose about
    // the option stays.
    size_t password_flag_end(size_t pos) const {
        const size_t n = text.size();
        for (std::u32string_view option : tables().password_options) {
            if (!has_prefix(text, pos, option)) continue;
            const size_t at = pos + option.size();
            size_t p = at;
            while (p < n && is_blank(text[p])) ++p;
            if (p < n && text[p] == U'=') {
                p = blanks_end(p + 1);
                if (p < n && !is_space(text[p]) && text[p] != U'-') return non_space_end(p);
            }
            if (at >= n || !is_blank(text[at])) continue;
            p = blanks_end(at);
            if (p >= n || is_space(text[p]) || text[p] == U'-') continue;
            const size_t end = non_space_end(p);
            for (size_t i = p; i < end; ++i) {
                if (is_digit(text[i]) || is_upper(text[i])) return end;
            }
        }
        return pos;
    }

    // A line of PostgreSQL's password file: host:port:database:user:password.
    size_t password_file_line_end(size_t pos) const {
        const size_t n = text.size();
        if (pos != 0 && text[pos - 1] != U'\n') return pos;
        size_t p = pos;
        if (text[p] == U'*') {
            ++p;
        } else {
            if (!is_ascii_alnum(text[p])) return pos;
            bool named = false;
            while (p < n && (is_ascii_alnum(text[p]) || text[p] == U'.' || text[p] == U'_' || text[p] == U'-')) {
                named = named || is_alpha(text[p]) || text[p] == U'.';
                ++p;
            }
            if (!named) return pos;
        }
        if (p >= n || text[p] != U':') return pos;
        ++p;
        if (p < n && text[p] == U'*') {
            ++p;
        } else {
            const size_t digits = p;
            while (p < n && is_digit(text[p])) ++p;
            if (p == digits) return pos;
        }
        for (int field = 0; field < 2; ++field) {
            if (p >= n || text[p] != U':') return pos;
            const size_t start = ++p;
            while (p < n && !is_space(text[p]) && text[p] != U':') ++p;
            if (p == start) return pos;
        }
        if (p >= n || text[p] != U':') return pos;
        const size_t password = p + 1;
        const size_t end = non_space_end(password);
        if (end == password || (end < n && text[end] != U'\n')) return pos;
        return end;
    }

    // The value after "token :=" or "token =>" (or secret, password, api key; no
    // blank or one before the operator): the fixed first rule takes the label and
    // the operator as its whole match and would leave the value in the text.
    size_t short_assignment_end(size_t pos) {
        const size_t n = text.size();
        if (pos < 2) return pos;
        const bool walrus = text[pos - 1] == U'=' && text[pos - 2] == U':';
        const bool arrow = text[pos - 1] == U'>' && text[pos - 2] == U'=';
        if (!walrus && !arrow) return pos;
        bool labelled = false;
        for (size_t blank : {0, 1}) {
            if (blank && !(pos >= 3 && is_blank(text[pos - 3]))) break;
            const size_t q = pos - 2 - blank;
            auto ends_in = [&](std::u32string_view label) { return q >= label.size() && label_at(text, q - label.size(), label); };
            if (ends_in(U"token") || ends_in(U"secret") || ends_in(U"password") || ends_in(U"apikey") ||
                (q >= 7 && (text[q - 4] == U'_' || text[q - 4] == U'-') && label_at(text, q - 7, U"api") &&
                 label_at(text, q - 3, U"key"))) {
                labelled = true;
                break;
            }
        }
        if (!labelled) return pos;
        size_t at = spaces_end(pos);
        if (at < n && is_quote(text[at])) {
            const size_t close = quoted_close(at);
            if (close < n && text[close] == text[at]) return close + 1;
        }
        size_t end = non_space_end(at);
        return end > at ? end : pos;
    }

    // One to three short words of one case, each followed by "_", "-" or ".",
    // then a run of letters and digits: long, with a digit, and either of both
    // cases or very long; then any "_"/"-" joined parts after it. Known public
    // object ids are left.
    size_t prefixed_end(size_t pos) {
        const size_t n = text.size();
        size_t at = pos;
        int parts = 0;
        for (; parts < 3 && at < n; ++parts) {
            bool (*in_case)(char32_t) = is_lower(text[at]) ? is_lower : is_upper(text[at]) ? is_upper : nullptr;
            if (!in_case) break;
            size_t end = at;
            while (end < n && in_case(text[end])) ++end;
            size_t len = end - at;
            if (len < 2 || len > 10 || end >= n || (text[end] != U'_' && text[end] != U'-' && text[end] != U'.')) {
                break;
            }
            at = end + 1;
        }
        if (parts == 0 || at >= n || !is_ascii_alnum(text[at])) return pos;
        const Stretch& s = stretch(catalogue().alnum_class, at);
        size_t len = s.end - at;
        if (len < PREFIXED_MIN || !holds(s.last_digit, at)) return pos;
        bool upper = holds(s.last_upper, at), lower = holds(s.last_lower, at);
        if (!(upper && lower) && !((upper || lower) && len >= PREFIXED_ONE_CASE_MIN)) return pos;
        for (std::u32string_view id : tables().public_ids) {
            if (has_prefix(text, pos, id)) return pos;
        }
        size_t end = s.end;
        while (end + 1 < n && (text[end] == U'_' || text[end] == U'-') && is_ascii_alnum(text[end + 1])) {
            end += 2;
            while (end < n && is_ascii_alnum(text[end])) ++end;
        }
        return end;
    }
};

SecretRules::SecretRules(TextView text, IsWordFn is_word) : state_(new State{text, is_word}) {
    state_->stretches.resize(catalogue().classes.size());
    state_->searches.resize(tables().commands.size());
}

SecretRules::~SecretRules() = default;

size_t SecretRules::end(size_t pos, bool word_start) {
    State& s = *state_;
    const char32_t c = s.text[pos];
    if (word_start || (c < 128 && catalogue().non_word_start[c])) {
        if (size_t end = s.known_form_end(pos, word_start); end > pos) return end;
    }
    if (word_start) {
        if (size_t end = s.command_end(pos); end > pos) return end;
    }
    if (c == U'-') {
        if (size_t end = s.password_flag_end(pos); end > pos) return end;
    }
    if (size_t end = s.password_file_line_end(pos); end > pos) return end;
    // Every label starts with one of these letters, in some case (or the Kelvin
    // sign, or the long s).
    const char32_t folded = c < 0x80 ? (c | 0x20) : c == 0x212a ? U'k' : c == 0x17f ? U's' : c;
    if (folded == U'c' || folded == U's' || folded == U't' || folded == U'k' || folded == U'p' || folded == U'a') {
        if (size_t end = s.labelled_end(pos, folded); end > pos) return end;
    }
    if (word_start && ((c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'))) {
        if (size_t end = s.prefixed_end(pos); end > pos) return end;
    }
    return s.short_assignment_end(pos);
}

}  // namespace detail

namespace {

std::string ascii(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) out.push_back(static_cast<char>(c));
    return out;
}

// Characters to stand inside a regular expression's brackets.
std::string class_chars(std::u32string_view chars) {
    std::string out;
    for (char32_t c : chars) {
        if (c == U'\\' || c == U']' || c == U'[' || c == U'^' || c == U'-') out.push_back('\\');
        out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string join_escaped(const std::vector<std::u32string_view>& parts) {
    std::string out;
    for (std::u32string_view part : parts) out += (out.empty() ? "" : "|") + regex_literal(part);
    return out;
}

// A label, then what may not stand before it, looked at behind the label so that
// the host's engine turns most places away at the label's first letter.
std::string label_regex(const Label& label) {
    const std::string text = ascii(label.text), folded = "(?i:" + text + ")";
    const std::string pub = "(?i:" + ascii(PUBLIC_WORD) + ")";
    const std::string not_public = "(?<!" + pub + folded + ")(?<!" + pub + "[_.-]" + folded + ")";
    if (!label.name_part) return folded + not_public;
    std::string capitalised = text, upper = text;
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return "(?:" + folded + "(?<![^\\W_]" + folded + ")|" + capitalised + "(?<=[a-z]" + capitalised + ")|" + upper +
           "(?<=[A-Z]" + upper + "))" + not_public;
}

template <class Pred>
std::string labels_regex(Pred wanted) {
    std::string alternatives;
    for (const Label& label : LABELS) {
        if (wanted(label)) alternatives += (alternatives.empty() ? "" : "|") + label_regex(label);
    }
    return "(?:" + alternatives + ")";
}

}  // namespace

const std::string& secret_rules_pattern() {
    static const std::string pattern = [] {
        const Catalogue& cat = catalogue();
        const detail::Tables& tab = detail::tables();
        std::string out;
        for (const Form& form : cat.forms) out += "|" + regex_form(cat, form);

        // A value its name says is a secret, a spoken password, a random-looking value.
        const std::string not_start = "[" + class_chars(NOT_VALUE_START) + "]";
        std::string masks;
        for (char32_t c : MASK_CHARS) masks += "|" + regex_literal(std::u32string(1, c)) + "+";
        const std::string kept = "(?:[A-Za-z]{1," + std::to_string(WORD_MAX) + "}|[0-9]{1," +
                                 std::to_string(COUNT_MAX) + "}" + masks + ")";
        const std::string plain = "[^\\s" + class_chars(VALUE_ENDS) + "]";
        std::string named = "(?:";
        for (std::string q : {"\"", "'"}) {
            named += q + "(?!" + not_start + ")(?!" + kept + q + ")[^" + q + "\\n]+" + q + "|";
        }
        named += "(?!" + not_start + ")(?!(?:" + kept + "|[A-Za-z]+(?:[._][A-Za-z]+)+)(?!" + plain + "))" + plain + "+)";
        const std::string spoken = "(?!" + not_start + ")(?=" + plain + "*[A-Za-z])(?=" + plain + "*[0-9])" + plain +
                                   "{" + std::to_string(SPOKEN_MIN) + ",}";
        const std::string v = "[" + std::string(VALUE_CLASS) + "]";
        const std::string random =
            "(?=[A-Za-z0-9+/%])(?=" + v + "*[0-9])(?=" + v + "*[A-Za-z])(?:(?=" + v + "*[A-Z])(?=" + v +
            "*[a-z])|(?=[A-Za-z0-9+=~%]*(?!" + v + ")))"
            // not a file name
            "(?!" + v + "*\\.[a-z][a-z0-9]{1,3}(?!" + v + "))"
            // not words joined by marks
            "(?!(?:" + v + "*?(?<![A-Za-z0-9])(?:[A-Z]?[a-z]{2,}|[A-Z]{3,})(?![A-Za-z0-9])){2})"
            // not words run together
            "(?!(?=(?:" + v + "*?(?<![a-z])(?=[a-z]{3})[b-df-hj-np-tv-xz]*[aeiouy]){2})(?!(?:[A-Za-z/._-]*+[0-9]++){3})"
            "(?:[A-Z][a-z]++|[a-z]{2,}+|[A-Z]++|[0-9]++|[/._-])++(?!" + v + "))" +
            v + "{" + std::to_string(LABELLED_MIN) + ",}";

        for (const detail::Tables::Command& command : tab.commands) {
            std::string names;
            for (const auto& words : command.names) {
                std::string name;
                for (std::u32string_view word : words) name += (name.empty() ? "" : "[ \\t]+") + regex_literal(word);
                names += (names.empty() ? "" : "|") + name;
            }
            std::string value;
            switch (command.takes) {
                case Takes::Attached: value = "\\S+"; break;
                case Takes::AttachedOrBlank: value = "[ \\t]*\\S+"; break;
                case Takes::Blank: value = "[ \\t]+" + named; break;
                case Takes::UserColon: value = "[ \\t=]*[\"']?[^\\s:=\"']+:[^\\s\"']+"; break;
                case Takes::UserPercent: value = "[ \\t=]*[\"']?[^\\s%=\"']+%[^\\s\"']+"; break;
                case Takes::PassPrefix: value = "[ \\t]+[\"']?pass:[^\\s\"']+"; break;
                case Takes::Positional: break;
            }
            if (command.takes == Takes::Positional) {
                out += "|\\b(?:" + names + ")\\b(?:[ \\t]+[^\\s-]\\S*){" + std::to_string(command.skip) + "}[ \\t]+" +
                       named;
                continue;
            }
            out += "|\\b(?:" + names + ")\\b[^\\n]*?[ \\t](?:" + join_escaped(command.options) + ")" + value;
        }
        out += "|(?:" + join_escaped(tab.password_options) +
               R"()(?:[ \t]*=[ \t]*(?![\s-])\S+|[ \t]+(?![\s-])(?=\S*[0-9A-Z])\S+))";
        out += R"(|(?<![^\n])(?:\*|(?=[A-Za-z0-9._-]*[A-Za-z.])[A-Za-z0-9][A-Za-z0-9._-]*):(?:[0-9]+|\*))"
               R"(:[^\s:]+:[^\s:]+:\S+(?![^\n]))";

        out += "|" + labels_regex([](const Label& l) { return l.names_secret; }) +
               "[\"']?[ \\t]*(?:=>|:=|[:=])[ \\t]*" + named;
        out += "|" + labels_regex([](const Label& l) { return !l.names_secret; }) +
               "[\"']?\\s*(?:=>|:=|[:=])\\s*[\"']?" + random;
        out += "|" + labels_regex([](const Label& l) { return l.spoken; }) + "[\"']?[ \\t]+" + spoken;
        out += "|" + labels_regex([](const Label&) { return true; }) + "[\"']?[ \\t]+[\"']?" + random;

        out += "|\\b(?!(?:" + join_escaped(tab.public_ids) + "))" +
               R"((?:(?:[a-z]{2,10}|[A-Z]{2,10})[_.-]){1,3})"
               R"((?=[A-Za-z0-9]*[0-9])(?:(?=[A-Za-z0-9]*[A-Z])(?=[A-Za-z0-9]*[a-z])|(?=[A-Za-z0-9]*[A-Za-z])(?=[A-Za-z0-9]{)" +
               std::to_string(PREFIXED_ONE_CASE_MIN) + "}))[A-Za-z0-9]{" + std::to_string(PREFIXED_MIN) +
               ",}(?:[_-][A-Za-z0-9]+)*";
        std::string behind;
        for (std::string_view label : {"token", "secret", "password", "apikey", "api[_-]key"}) {
            for (std::string_view blank : {"", R"([ \t])"}) {
                for (std::string_view op : {":=", "=>"}) {
                    behind += std::string(behind.empty() ? "" : "|") + "(?<=(?i:" + std::string(label) + ")" +
                              std::string(blank) + std::string(op) + ")";
                }
            }
        }
        out += "|(?:" + behind + R"()\s*(?:"[^"\n]*"|'[^'\n]*'|\S+))";
        return out;
    }();
    return pattern;
}

}  // namespace tolvane::hooks
